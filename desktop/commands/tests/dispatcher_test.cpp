/*
 * Drives the command dispatcher through the test harness and checks its contract. That covers
 * exact command names, the sync or async mode of each table entry, argument rejection before any
 * body runs, and refusal until a tunnel client is registered. It also covers reply ordering and
 * the error shapes of store and autostart failures. Each test builds a fresh Harness, and most
 * also build a TempHome so files land in a throwaway home. Replies are picked by kind with
 * value_of, error_of and rejection_of, whose marker strings make a reply of the wrong kind fail
 * the comparison.
 */
#include "tessaline/desktop/commands/dispatcher.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "../../../platform/tests/temp_user_home.hpp"
#include "command_table.hpp"
#include "harness.hpp"

namespace tessaline::desktop::commands {
namespace {

using namespace std::chrono_literals;
using tessaline::testing::TempHome;
using testing::Harness;
using testing::error_of;
using testing::rejection_of;
using testing::value_of;

// send returns an empty optional when the handler declines a message; names differing in case or
// padding, camel case and the empty name must all be declined.
TEST(DispatcherTest, NamesMatchExactly) {
  TempHome home;
  Harness h;
  for (const char* unknown : {"App_version", "APP_VERSION", "app_version ", " app_version", "appVersion", "", "nope"}) {
    EXPECT_FALSE(h.send(unknown)) << unknown;
  }
  EXPECT_TRUE(h.send("app_version"));
}

// The size check means the table holds no command beyond those listed, and each listed name must
// be found with the given mode.
TEST(DispatcherTest, TableModes) {
  const std::pair<std::string_view, Mode> expected[] = {
      {"app_version", Mode::Sync},         {"panel_base_url", Mode::Sync},       {"toggle_window", Mode::Sync},
      {"secure_get", Mode::Sync},          {"secure_set", Mode::Sync},           {"secure_remove", Mode::Sync},
      {"install_id", Mode::Sync},          {"autostart_enabled", Mode::Sync},    {"set_autostart", Mode::Sync},
      {"tunnel_install_config", Mode::Async}, {"tunnel_disconnect", Mode::Async}, {"tunnel_status", Mode::Async},
      {"current_session", Mode::Sync},     {"load_persisted_session", Mode::Sync}, {"sign_out", Mode::Sync},
      {"last_email", Mode::Sync},          {"login", Mode::Async},               {"validate_session", Mode::Async},
      {"list_devices", Mode::Async},       {"create_device", Mode::Async},       {"connect_to_region", Mode::Async},
      {"probe_endpoints", Mode::Async},    {"list_plans", Mode::Async},          {"subscribe", Mode::Async},
      {"get_branding", Mode::Async},       {"list_notifications", Mode::Async},  {"mark_notification_read", Mode::Async},
      {"mark_all_notifications_read", Mode::Async}, {"list_support_messages", Mode::Async},
      {"send_support_message", Mode::Async},
  };
  EXPECT_EQ(command_table().size(), std::size(expected));
  for (const auto& [name, mode] : expected) {
    const auto* spec = find_command(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->mode, mode) << name;
  }
}

TEST(DispatcherTest, SmallCommands) {
  TempHome home;
  Harness h("https://panel.example.test:8443");
  EXPECT_EQ(value_of(h.call("app_version")), "\"0.2.45\"");
  EXPECT_EQ(value_of(h.call("panel_base_url")), "\"https://panel.example.test:8443\"");
}

// FakeWindows starts visible, so the first toggle hides and the second shows and then focuses;
// calls accumulates across both.
TEST(DispatcherTest, ToggleWindow) {
  TempHome home;
  Harness h;
  EXPECT_EQ(value_of(h.call("toggle_window")), "null");
  EXPECT_EQ(h.windows->calls, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(value_of(h.call("toggle_window")), "null");
  EXPECT_EQ(h.windows->calls, (std::vector<std::string>{"hide", "show", "focus"}));

  h.windows->calls.clear();
  h.windows->visible = std::nullopt;  // the question failed: show it
  h.call("toggle_window");
  EXPECT_EQ(h.windows->calls, (std::vector<std::string>{"show", "focus"}));

  h.windows->calls.clear();
  // Without a main window, the toggle still answers null and calls nothing on the windows.
  h.windows->has_main = false;
  EXPECT_EQ(value_of(h.call("toggle_window")), "null");
  EXPECT_TRUE(h.windows->calls.empty());
}

TEST(DispatcherTest, WithoutWindowsToggleWindowAnswersNull) {
  auto managed = std::make_shared<ManagedState>(std::make_shared<AppState>());
  // With no window control and a spawner that runs each task inline, the reply is set before the
  // handler returns, so it can be checked without waiting.
  auto handler = invoke_handler({managed, nullptr, [](Task task) { task(); }});
  std::optional<InvokeReply> reply;
  InvokeMessage message{"toggle_window", "{}", "main", [&](InvokeReply r) { reply = std::move(r); }};
  ASSERT_TRUE(handler(message));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(value_of(*reply), "null");
}

// A rejected call never runs its body: nothing is created, written or sent.
TEST(DispatcherTest, ArgumentErrorsRejectWithPlainTextBeforeTheBody) {
  TempHome home;
  Harness h;
  h.register_tunnel();
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Each case omits, mistypes or misnames one argument; "wgquick" differs from "wgQuick" only in
  // case and still counts as missing.
  const Case cases[] = {
      {"secure_get", "{}", "key"},
      {"secure_get", R"({"key":5})", "key"},
      {"secure_get", R"({"key":null})", "key"},
      {"secure_set", R"({"key":"k"})", "value"},
      {"secure_set", R"({"value":"v"})", "key"},
      {"secure_set", R"({"key":"k","value":1.5})", "value"},
      {"secure_remove", R"({"key":["k"]})", "key"},
      {"set_autostart", R"({"enabled":"true"})", "enabled"},
      {"set_autostart", R"({"enabled":1})", "enabled"},
      {"set_autostart", R"({"enabled":null})", "enabled"},
      {"tunnel_install_config", R"({"flavor":"wg"})", "wgQuick"},
      {"tunnel_install_config", R"({"wgquick":"x","flavor":"wg"})", "wgQuick"},
      {"tunnel_install_config", R"({"wgQuick":"x"})", "flavor"},
      {"tunnel_install_config", R"({"wgQuick":"x","flavor":null})", "flavor"},
      {"tunnel_install_config", R"({"wgQuick":"x","flavor":"wg","name":5})", "name"},
      {"tunnel_install_config", R"({"wgQuick":"x","flavor":"wg","name":false})", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // rejection_of requires a framework error rather than a command error, and its text must quote
    // both the argument and the command.
    const auto text = rejection_of(h.call(c.command, c.args));
    EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("`") + c.command + "`"), std::string::npos) << text;
  }
  // The data, state and config folders must not exist, which shows no store or autostart body ran;
  // because the tunnel was registered, the empty request list shows the same for the tunnel
  // bodies.
  EXPECT_FALSE(std::filesystem::exists(home.root() / "data")) << "a store body ran";
  EXPECT_FALSE(std::filesystem::exists(home.root() / "state")) << "a store body ran";
  EXPECT_FALSE(std::filesystem::exists(home.root() / "config")) << "an autostart body ran";
  EXPECT_TRUE(h.tunnel->requests().empty()) << "a tunnel body ran";
}

TEST(DispatcherTest, TunnelCommandsWaitForTheRegisteredClient) {
  TempHome home;
  Harness h;
  const std::pair<const char*, const char*> calls[] = {
      {"tunnel_install_config", R"({"wgQuick":"x","flavor":"wg"})"},
      {"tunnel_disconnect", "{}"},
      {"tunnel_status", "{}"},
  };
  // Repeating the refusals shows that every call is refused the same way, not only the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(rejection_of(h.call(command, args)),
                std::string("state not managed for field `tunneld` on command `") + command + "`");
    }
  }
  EXPECT_TRUE(h.tunnel->requests().empty());

  h.register_tunnel();
  // A second registration returns false, and the harness's own fake stays in place, as the later
  // request count on h.tunnel shows.
  EXPECT_FALSE(h.managed->register_tunneld(std::make_shared<testing::FakeTunnel>())) << "registered once";
  for (const auto& [command, args] : calls) {
    // Each call gets a scripted Status reply; only the reply kind is checked, so any scripted
    // reply would do.
    h.tunnel->script(protocol::response::Status{});
    EXPECT_TRUE(std::holds_alternative<ReplyValue>(h.call(command, args))) << command;
  }
  EXPECT_EQ(h.tunnel->requests().size(), 3u);
}

// Each sync command must reply before the handler returns. The stored values show the call order:
// a set answers null, a get returns the last value set, and a get after a remove answers null.
TEST(DispatcherTest, SynchronousCommandsReplyInlineInCallOrder) {
  TempHome home;
  Harness h;
  std::vector<std::string> replies;
  const std::pair<const char*, const char*> calls[] = {
      {"secure_set", R"({"key":"k","value":"first"})"},
      {"secure_get", R"({"key":"k"})"},
      {"secure_set", R"({"key":"k","value":"second"})"},
      {"secure_get", R"({"key":"k"})"},
      {"secure_remove", R"({"key":"k"})"},
      {"secure_get", R"({"key":"k"})"},
  };
  for (const auto& [command, args] : calls) {
    InvokeMessage message{command, args, "main", [&](InvokeReply reply) { replies.push_back(value_of(reply)); }};
    const auto before = replies.size();
    ASSERT_TRUE(h.handler(message));
    EXPECT_EQ(replies.size(), before + 1) << command << " did not reply before returning";
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"null", "\"first\"", "null", "\"second\"", "null", "null"}));
}

TEST(DispatcherTest, AsynchronousCommandsReplyInCompletionOrder) {
  TempHome home;
  Harness h;
  h.register_tunnel();
  h.tunnel->hold_status();
  // The status request is held inside the fake, so the handler returning at all shows it did not
  // wait for the body.
  auto slow = h.send("tunnel_status");
  ASSERT_TRUE(slow) << "the handler must not wait for the body";
  while (h.tunnel->requests().empty()) std::this_thread::sleep_for(1ms);

  // The disconnect sent while status is held finishes first, so replies follow completion order
  // rather than call order.
  auto fast = h.send("tunnel_disconnect");
  ASSERT_TRUE(fast);
  ASSERT_EQ(fast->wait_for(5s), std::future_status::ready);
  EXPECT_EQ(value_of(fast->get()), "null");
  EXPECT_EQ(slow->wait_for(0ms), std::future_status::timeout) << "the first call is still running";

  // release runs the stored handler with its reply, which completes the first call.
  h.tunnel->release();
  ASSERT_EQ(slow->wait_for(5s), std::future_status::ready);
}

// A tunnel command waits for the service without a worker: with every worker busy it is still
// answered, and its reply limit started at the dispatch.
TEST(DispatcherTest, TunnelCommandsNeedNoWorker) {
  TempHome home;
  Harness h;
  h.register_tunnel();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // Four tasks waiting on the gate occupy all four threads of the harness pool.
  for (int i = 0; i < 4; ++i) h.pool.post([opened] { opened.wait(); });

  const auto dispatched = std::chrono::steady_clock::now();
  auto status = h.send("tunnel_status");
  ASSERT_TRUE(status);
  const bool answered = status->wait_for(5s) == std::future_status::ready;
  // The gate is opened before the asserts, so the blocked workers can finish even when a check
  // fails.
  gate.set_value();
  ASSERT_TRUE(answered) << "the command waited for a worker";
  ASSERT_EQ(h.tunnel->started().size(), 1u);
  // started() records the time passed with the async request, which must fall within one second
  // after dispatch.
  EXPECT_GE(h.tunnel->started()[0], dispatched);
  EXPECT_LT(h.tunnel->started()[0] - dispatched, 1s);
}

TEST(DispatcherTest, StoreCommandErrorsAreCommandErrorObjects) {
  TempHome home;
  Harness h;
  // With HOME and XDG_DATA_HOME unset, each store command must answer a storage command error
  // rather than a rejection.
  TempHome::unset("HOME");
  TempHome::unset("XDG_DATA_HOME");
  const std::pair<const char*, const char*> calls[] = {
      {"secure_get", R"({"key":"k"})"},
      {"secure_set", R"({"key":"k","value":"v"})"},
      {"secure_remove", R"({"key":"k"})"},
      {"install_id", "{}"},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(error_of(h.call(command, args)), R"({"code":"storage","data":{"message":"APPDATA not resolvable"}})")
        << command;
  }
}

TEST(DispatcherTest, InstallIdIsStableAcrossCalls) {
  TempHome home;
  Harness h;
  const auto first = value_of(h.call("install_id"));
  EXPECT_EQ(first.size(), 38u) << first;  // 36 characters in quotes
  // The second call must read back the same id rather than produce a new one.
  EXPECT_EQ(value_of(h.call("install_id")), first);
}

TEST(DispatcherTest, AutostartOffOnOff) {
  TempHome home;
  Harness h;
  // A fresh home starts disabled, disabling again still succeeds, and an extra argument key is
  // ignored when enabling.
  EXPECT_EQ(value_of(h.call("autostart_enabled")), "false");
  EXPECT_EQ(value_of(h.call("set_autostart", R"({"enabled":false})")), "null");
  EXPECT_EQ(value_of(h.call("set_autostart", R"({"enabled":true,"extra":1})")), "null");
  EXPECT_EQ(value_of(h.call("autostart_enabled")), "true");
  std::ifstream entry(home.autostart_file());
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  // The entry's Exec line must quote the path of the running test binary, read from
  // /proc/self/exe.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(value_of(h.call("set_autostart", R"({"enabled":false})")), "null");
  EXPECT_EQ(value_of(h.call("autostart_enabled")), "false");
}

TEST(DispatcherTest, AutostartFailuresAreReported) {
  TempHome home;
  Harness h;
  // A directory in place of the entry file makes both disabling and enabling fail with the same
  // storage message.
  std::filesystem::create_directories(home.autostart_file() / "inner");
  EXPECT_EQ(error_of(h.call("set_autostart", R"({"enabled":false})")),
            R"j({"code":"storage","data":{"message":"write Run value: Is a directory (os error 21)"}})j");
  EXPECT_EQ(error_of(h.call("set_autostart", R"({"enabled":true})")),
            R"j({"code":"storage","data":{"message":"write Run value: Is a directory (os error 21)"}})j");

  // The folder is a file: enabling and disabling fail with the same prefix.
  std::filesystem::remove_all(home.root() / "config");
  std::filesystem::create_directories(home.root() / "config");
  // A plain file is written where the autostart folder belongs, so every attempt then fails on
  // opening the folder instead.
  std::ofstream(home.autostart_file().parent_path()) << "x";
  for (const char* args : {R"({"enabled":true})", R"({"enabled":false})"}) {
    EXPECT_EQ(error_of(h.call("set_autostart", args)),
              R"j({"code":"storage","data":{"message":"open Run key: Not a directory (os error 20)"}})j")
        << args;
  }
}

}  // namespace
}  // namespace tessaline::desktop::commands
