/*
 * Tests for run_plugin_command, run against a FakeTarget that logs each call it receives as a text
 * line and against a real EventRegistry. The fixture's run supplies "{}" as the arguments and
 * "main" as the calling window's label unless a test passes others. Each test checks the reply and
 * then the exact call log, so it catches a missing call, an extra call and calls in the wrong
 * order.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "plugin_commands.hpp"

namespace tessaline::desktop::host {
namespace {

// Each window call logs "<verb> <label>" and returns window_exists, so clearing that flag makes
// every window call report failure.
class FakeTarget : public PluginTarget {
 public:
  bool minimize(const std::string& label) override { return record("minimize " + label); }
  bool maximize(const std::string& label) override {
    maximized = true;
    return record("maximize " + label);
  }
  bool unmaximize(const std::string& label) override {
    maximized = false;
    return record("unmaximize " + label);
  }
  bool hide(const std::string& label) override { return record("hide " + label); }
  bool start_dragging(const std::string& label) override { return record("drag " + label); }
  // Answers only for "main", whatever window_exists says; any other label gets nullopt.
  std::optional<bool> is_maximized(const std::string& label) override {
    if (label != "main") return std::nullopt;
    return maximized;
  }
  Result<void> open_uri(const std::string& uri) override {
    calls.push_back("open " + uri);
    return {};
  }
  // The payload is logged exactly as it arrives, so tests can check how the command rewrote it.
  void emit(const std::string& event, std::string payload_json) override { calls.push_back("emit " + event + " " + payload_json); }

  bool record(std::string call) {
    calls.push_back(std::move(call));
    return window_exists;
  }

  std::vector<std::string> calls;
  bool maximized = false;
  bool window_exists = true;
};

// A reply of the other kind gives a placeholder text instead of throwing, so EXPECT_EQ shows the
// mismatch.
std::string value_of(const InvokeReply& reply) {
  const auto* value = std::get_if<ReplyValue>(&reply);
  return value != nullptr ? value->json : "<not a value>";
}

std::string framework_error_of(const InvokeReply& reply) {
  const auto* error = std::get_if<ReplyFrameworkError>(&reply);
  return error != nullptr ? error->text : "<not a framework error>";
}

class PluginCommands : public testing::Test {
 protected:
  InvokeReply run(std::string_view command, std::string_view args = "{}", const std::string& label = "main") {
    return run_plugin_command(command, args, label, target, events);
  }
  FakeTarget target;
  EventRegistry events;
};

TEST_F(PluginCommands, WindowCommandsActOnTheCallingWindow) {
  // The "other" label in the arguments is ignored: the log shows "minimize main", the calling
  // window.
  EXPECT_EQ(value_of(run("plugin:window|minimize", R"({"label":"other"})")), "null");
  EXPECT_EQ(value_of(run("plugin:window|hide")), "null");
  EXPECT_EQ(value_of(run("plugin:window|start_dragging")), "null");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"minimize main", "hide main", "drag main"}));
}

// is_maximized does not log, so only the two toggles appear: the first toggle sees false and
// maximizes, and the second sees true and unmaximizes.
TEST_F(PluginCommands, ToggleMaximizeFollowsTheWindowState) {
  EXPECT_EQ(value_of(run("plugin:window|is_maximized")), "false");
  EXPECT_EQ(value_of(run("plugin:window|internal_toggle_maximize")), "null");
  EXPECT_EQ(value_of(run("plugin:window|is_maximized")), "true");
  EXPECT_EQ(value_of(run("plugin:window|internal_toggle_maximize")), "null");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"maximize main", "unmaximize main"}));
}

TEST_F(PluginCommands, AMissingWindowIsAFrameworkError) {
  target.window_exists = false;
  // The window call returns false here, and that becomes this framework error text.
  EXPECT_EQ(framework_error_of(run("plugin:window|maximize")), "window not found");
  // The label "gone" makes is_maximized return nullopt, which gives the same error.
  EXPECT_EQ(framework_error_of(run("plugin:window|is_maximized", "{}", "gone")), "window not found");
}

TEST_F(PluginCommands, ListenRegistersUntilUnlisten) {
  // Two listens on one event must get different ids, and the listener stays until both ids are
  // removed.
  const std::string first = value_of(run("plugin:event|listen", R"({"event":"tunnel:state"})"));
  const std::string second = value_of(run("plugin:event|listen", R"({"event":"tunnel:state"})"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(events.has_listener("main", "tunnel:state"));
  EXPECT_FALSE(events.has_listener("other", "tunnel:state"));
  // The id reply is JSON number text, spliced straight into the arguments.
  run("plugin:event|unlisten", R"({"event":"tunnel:state","eventId":)" + first + "}");
  EXPECT_TRUE(events.has_listener("main", "tunnel:state"));
  run("plugin:event|unlisten", R"({"event":"tunnel:state","eventId":)" + second + "}");
  EXPECT_FALSE(events.has_listener("main", "tunnel:state"));
}

TEST_F(PluginCommands, BadListenArgumentsAreRefusedWithoutRegistering) {
  // Refused cases: a missing event, an empty name, a name with a space, and a number instead of a
  // string.
  for (const char* args : {R"({})", R"({"event":""})", R"({"event":"has space"})", R"({"event":5})"}) {
    EXPECT_NE(framework_error_of(run("plugin:event|listen", args)).find("invalid args `event`"), std::string::npos) << args;
  }
  // Only the first 24 characters are compared, so the rest of the message is free to vary.
  EXPECT_EQ(framework_error_of(run("plugin:event|unlisten", R"({"eventId":-1})")).substr(0, 24), "invalid args `eventId` f");
  EXPECT_FALSE(events.has_listener("main", ""));
}

TEST_F(PluginCommands, EmitPassesThePayloadAsJsonText) {
  run("plugin:event|emit", R"({"event":"page-event","payload":{"b":1,"a":2}})");
  run("plugin:event|emit", R"({"event":"bare"})");
  // The object comes back with its keys sorted ("a" before "b"), and a missing payload becomes
  // null.
  EXPECT_EQ(target.calls, (std::vector<std::string>{R"(emit page-event {"a":2,"b":1})", "emit bare null"}));
}

struct OpenCase {
  const char* target;
  bool allowed;
};

// Lets gtest name each case by its target string.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.target; }

class ShellOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(ShellOpen, FollowsTheOpenPattern) {
  EXPECT_EQ(shell_open_allowed(GetParam().target), GetParam().allowed);

  FakeTarget target;
  EventRegistry events;
  // Built by plain concatenation; this is valid JSON only because no target holds a quote or a
  // backslash.
  const std::string args = std::string(R"({"path":")") + GetParam().target + "\"}";
  const InvokeReply reply = run_plugin_command("plugin:shell|open", args, "main", target, events);
  EXPECT_EQ(std::holds_alternative<ReplyValue>(reply), GetParam().allowed);
  // An allowed target calls open_uri exactly once; a refused one never reaches the target.
  EXPECT_EQ(target.calls.size(), GetParam().allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellOpen,
                         testing::Values(OpenCase{"https://example.com/plan", true}, OpenCase{"http://a1", true},
                                         OpenCase{"mailto:help@example.com", true}, OpenCase{"tel:12345", true},
                                         OpenCase{"https://", false}, OpenCase{"https://a", false},
                                         OpenCase{"https://-bad.example", false}, OpenCase{"file:///etc/passwd", false},
                                         OpenCase{"mailto:", false}, OpenCase{"javascript:alert(1)", false},
                                         OpenCase{" https://example.com", false}));

TEST_F(PluginCommands, OpenerKeepsToItsScope) {
  EXPECT_EQ(value_of(run("plugin:opener|open_url", R"({"url":"https://example.com"})")), "null");
  EXPECT_NE(framework_error_of(run("plugin:opener|open_url", R"({"url":"file:///etc/passwd"})")), "");
  EXPECT_EQ(target.calls, (std::vector<std::string>{"open https://example.com"}));
}

TEST_F(PluginCommands, ArgumentsMustBeAnObject) {
  // An array is refused before any window call is made.
  EXPECT_NE(framework_error_of(run("plugin:window|minimize", "[]")).find("expected an object"), std::string::npos);
  EXPECT_TRUE(target.calls.empty());
}

}  // namespace
}  // namespace tessaline::desktop::host
