/*
 * Tests ShellHandlers against two fakes, with no real window or service. FakeApp stands in for
 * ShellApp: it records each call as a text line under a mutex and wakes waiters when exit is
 * called. FakeClient stands in for TunnelRequests: it records the variant index of each request
 * and answers after a delay, never, or with a given failure. Each test builds handlers around a
 * fresh FakeApp, drives one event or a quit, and then compares the recorded calls. Exits and
 * requests can come from other threads, so the checks wait with time limits.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessaline/desktop/shell/handlers.hpp"

namespace tessaline::desktop::shell {
namespace {

using namespace std::chrono_literals;
using platform::ButtonState;
using platform::MouseButton;
using platform::ShortcutState;

// Each window call records "<verb> <label>" and then, through the comma operator, returns
// `window`. Setting that flag to false makes every window operation report that no window exists.
class FakeApp final : public ShellApp {
 public:
  bool window = true;
  // What tunneld() hands out; left null, it models a service client that does not exist yet.
  std::shared_ptr<TunnelRequests> client;
  // Returned by end_tunnel_left_behind whatever limit it is given; that call is never recorded.
  bool service_down = false;  // the service started here has ended

  bool has_window(std::string_view label) override { return record("has " + std::string(label)), window; }
  bool show(std::string_view label) override { return record("show " + std::string(label)), window; }
  bool unminimize(std::string_view label) override { return record("unminimize " + std::string(label)), window; }
  bool focus(std::string_view label) override { return record("focus " + std::string(label)), window; }
  bool hide(std::string_view label) override { return record("hide " + std::string(label)), window; }
  void emit(std::string_view event, std::string payload) override {
    record("emit " + std::string(event) + " " + payload);
  }
  std::shared_ptr<TunnelRequests> tunneld() override { return client; }
  void stop_tunneld_restarts() override { record("stop restarts"); }
  bool end_tunnel_left_behind(std::chrono::milliseconds) override { return service_down; }
  // Records the limit in milliseconds, so a quit_wait of 400ms shows up as "end unanswering 400"
  // and the default shows up as "end unanswering 5000".
  void end_unanswering_tunneld(std::chrono::milliseconds limit) override {
    record("end unanswering " + std::to_string(limit.count()));
  }
  // Runs the task on a detached thread, so work handed over here can finish after the handler call
  // returns. The tests therefore wait on exit or on requests rather than checking at once.
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  // Puts nothing in calls_; it only stores the code and wakes wait_for_exit.
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    exited_.notify_all();
  }

  // Returns a copy taken under the lock, so assertions never read the vector while another thread
  // is still appending to it.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The predicate also covers an exit that came before the wait began. If no exit comes within
  // `limit`, the result is nullopt; for example, wait_for_exit(300ms) with no exit returns nullopt
  // after about 300ms.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    exited_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::condition_variable exited_;
  std::vector<std::string> calls_;
  std::optional<int> exit_code_;
};

// Records requests; answers after `delay`, or never when `silent`; with `fails`, the answer is
// that failure.
class FakeClient final : public TunnelRequests {
 public:
  // With the defaults it answers Ok at once.
  explicit FakeClient(std::chrono::milliseconds delay = 0ms, bool silent = false, std::string fails = {})
      : delay_(delay), silent_(silent), fails_(std::move(fails)) {}
  // The blocking path never reports a failure, because `fails_` is used only by request_async.
  // Even when silent it still answers Ok, after 10 seconds plus the delay.
  TunnelReply request(protocol::Request request) override {
    record(request);
    if (silent_) std::this_thread::sleep_for(10s);  // the real client's own limit
    std::this_thread::sleep_for(delay_);
    return protocol::response::Ok{};
  }
  // The deadline argument is ignored; only `silent` and `delay` decide when, or whether, `done` is
  // called.
  void request_async(protocol::Request request, std::chrono::steady_clock::time_point,
                     TunnelReplyHandler done) override {
    record(request);
    if (silent_) return;  // within the test's time the real client would not answer either
    // The delay and the failure text are captured by value and `done` is moved in, so the reply
    // thread touches none of this object's members.
    std::thread([done = std::move(done), delay = delay_, fails = fails_] {
      std::this_thread::sleep_for(delay);
      if (!fails.empty()) return done(std::unexpected(CommandError::internal(fails)));
      done(protocol::response::Ok{});
    }).detach();
  }
  // Stores request.index(), the position of the alternative in protocol::Request. It notifies
  // after the lock is released.
  void record(const protocol::Request& request) {
    {
      std::lock_guard lock(mutex_);
      ops_.push_back(request.index());
    }
    seen_.notify_all();
  }
  // Waits at most 2s for `count` entries and then returns whatever has been seen, which may be
  // fewer. An empty result therefore costs the full 2 seconds.
  std::vector<std::size_t> wait_for_ops(std::size_t count) {
    std::unique_lock lock(mutex_);
    seen_.wait_for(lock, 2s, [&] { return ops_.size() >= count; });
    return ops_;
  }

 private:
  std::chrono::milliseconds delay_;
  bool silent_;
  std::string fails_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::size_t> ops_;
};

// These are compared with the indices FakeClient records, so they follow the order of alternatives
// in protocol::Request.
constexpr std::size_t kDisconnectOp = 2;
constexpr std::size_t kShutdownOp = 4;

// Rows of nullptr in `expected` mark separators. Per the tooltip check, the tooltip is the app
// name with " VPN" after it.
TEST(TrayMenu, EntriesAndTooltip) {
  auto menu = tray_menu("Tessaline");
  ASSERT_EQ(menu.size(), 7u);
  const char* const expected[][2] = {{"show", "Show Tessaline"}, {"hide", "Hide window"}, {nullptr, nullptr},
                                     {"connect", "Connect"},     {"disconnect", "Disconnect"}, {nullptr, nullptr},
                                     {"quit", "Quit Tessaline"}};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (!expected[i][0]) {
      EXPECT_TRUE(std::holds_alternative<platform::TrayMenuSeparator>(menu[i])) << i;
      continue;
    }
    auto item = std::get<platform::TrayMenuItem>(menu[i]);
    EXPECT_EQ(item.id, expected[i][0]);
    EXPECT_EQ(item.text, expected[i][1]);
  }
  EXPECT_EQ(tray_tooltip("Tessaline"), "Tessaline VPN");
}

// Only a left-button release brings up the window, through four calls. A press, another button or
// a double click records nothing at all, not even "has main".
TEST(TrayIconEvents, OnlyALeftReleaseShowsTheWindow) {
  const std::vector<std::string> shown = {"has main", "show main", "unminimize main", "focus main"};
  struct Case {
    platform::TrayIconEvent event;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {platform::TrayClick{MouseButton::Left, ButtonState::Released}, shown},
      {platform::TrayClick{MouseButton::Left, ButtonState::Pressed}, {}},
      {platform::TrayClick{MouseButton::Right, ButtonState::Released}, {}},
      {platform::TrayClick{MouseButton::Middle, ButtonState::Released}, {}},
      {platform::TrayDoubleClick{MouseButton::Left}, {}},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    ShellHandlers handlers(app);
    handlers.on_tray_icon_event(c.event);
    EXPECT_EQ(app->calls(), c.calls);
  }
  // Without a main window there is nothing to show.
  auto app = std::make_shared<FakeApp>();
  app->window = false;
  // has_window returns false, so the sequence stops after "has main".
  ShellHandlers(app).on_tray_icon_event(platform::TrayClick{MouseButton::Left, ButtonState::Released});
  EXPECT_EQ(app->calls(), std::vector<std::string>{"has main"});
}

TEST(TrayMenuEvents, EachItem) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"show", {"has main", "show main", "unminimize main", "focus main"}},
      {"hide", {"hide main"}},
      {"connect", {"emit tray-connect null"}},
      {"disconnect", {"emit tray-disconnect null"}},  // no client yet: the event only
      {"other", {}},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    ShellHandlers handlers(app);
    handlers.on_tray_menu_event(c.id);
    EXPECT_EQ(app->calls(), c.calls) << c.id;
  }
}

// With a client present, the same tray event also sends exactly one disconnect request. Since that
// request may be made from another thread, the test waits for it.
TEST(TrayMenuEvents, DisconnectAlsoAsksTheService) {
  auto app = std::make_shared<FakeApp>();
  auto client = std::make_shared<FakeClient>();
  app->client = client;
  ShellHandlers handlers(app);
  handlers.on_tray_menu_event("disconnect");
  EXPECT_EQ(app->calls(), std::vector<std::string>{"emit tray-disconnect null"});
  EXPECT_EQ(client->wait_for_ops(1), std::vector<std::size_t>{kDisconnectOp});
}

// Only Control+Shift+B, on press, emits the event. A release, a missing Shift, an added Alt or
// another key emits nothing.
TEST(GlobalShortcut, OnePressOneEvent) {
  struct Case {
    platform::Shortcut shortcut;
    ShortcutState state;
    bool emits;
  };
  const Case cases[] = {
      {{.control = true, .shift = true, .key = 'B'}, ShortcutState::Pressed, true},
      {{.control = true, .shift = true, .key = 'B'}, ShortcutState::Released, false},
      {{.control = true, .key = 'B'}, ShortcutState::Pressed, false},
      {{.control = true, .shift = true, .alt = true, .key = 'B'}, ShortcutState::Pressed, false},
      {{.control = true, .shift = true, .key = 'C'}, ShortcutState::Pressed, false},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    ShellHandlers(app).on_global_shortcut(c.shortcut, c.state);
    const auto calls = app->calls();
    EXPECT_EQ(calls, c.emits ? std::vector<std::string>{"emit hotkey-toggle-connect null"} : std::vector<std::string>{});
  }
}

// Success here means no exit within 300ms while the tray shows the icon.
TEST(MainWindow, CloseHidesAndKeepsWhileTheTrayShowsTheIcon) {
  auto app = std::make_shared<FakeApp>();
  ShellHandlers handlers(app);
  handlers.set_tray_shown(true);
  EXPECT_TRUE(handlers.on_main_window_close());
  EXPECT_EQ(app->calls(), std::vector<std::string>{"hide main"});
  EXPECT_EQ(app->wait_for_exit(300ms), std::nullopt);
}

// Nothing could bring a hidden window back: close quits, as Quit does.
TEST(MainWindow, CloseQuitsWithoutATrayThatShowsTheIcon) {
  auto app = std::make_shared<FakeApp>();
  auto client = std::make_shared<FakeClient>();
  app->client = client;
  ShellHandlers handlers(app);
  handlers.set_tray_shown(true);
  // The later call wins: with the tray now unshown, a close is expected to hide the window, send a
  // shutdown request and exit with 0.
  handlers.set_tray_shown(false);  // the tray host went away
  EXPECT_TRUE(handlers.on_main_window_close());
  EXPECT_EQ(app->wait_for_exit(2s), 0);
  EXPECT_EQ(client->wait_for_ops(1), std::vector<std::size_t>{kShutdownOp});
  EXPECT_EQ(app->calls().at(0), "hide main");
}

// The page's own close button only hides the window: where no tray shows the icon, nothing could
// bring it back, so hiding it quits.
TEST(MainWindow, HiddenByThePageQuitsOnlyWithoutATray) {
  for (const bool tray : {true, false}) {
    auto app = std::make_shared<FakeApp>();
    ShellHandlers handlers(app);
    handlers.set_tray_shown(tray);
    // With a tray, no exit within 300ms is expected. Without one, exit with code 0 is expected
    // within 2s.
    handlers.on_main_window_hidden();
    EXPECT_EQ(app->wait_for_exit(tray ? 300ms : 2s), tray ? std::nullopt : std::optional<int>(0)) << tray;
  }
}

// With the service started here down, quit leaves the clean-up to the start-up side and asks
// nobody for a shutdown.
TEST(Quit, ServiceDownAsksNoShutdown) {
  auto app = std::make_shared<FakeApp>();
  auto client = std::make_shared<FakeClient>(0ms, true);
  app->client = client;
  // The client is silent, so any shutdown request would hold the quit for its full limit. The
  // check that quit takes under 1s shows that no request was sent.
  app->service_down = true;
  ShellHandlers handlers(app);
  auto started = std::chrono::steady_clock::now();
  handlers.quit();
  EXPECT_EQ(app->wait_for_exit(2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(client->wait_for_ops(1).empty());
}

// Each case runs with quit_wait 400ms. A silent client makes the quit take about the full limit,
// 400ms to 700ms, and is followed by "end unanswering 400". An error reply of "tunneld: busy"
// counts as answered, while "tunneld response dropped" counts as unanswered.
TEST(Quit, WaitsForTheShutdownReplyAtMostTheLimit) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeClient> client;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    bool unanswered;  // what a service started here left is then seen to
  };
  const Case cases[] = {
      {"no client", nullptr, 0ms, 150ms, false},
      {"answering client", std::make_shared<FakeClient>(50ms), 50ms, 250ms, false},
      {"an error from the service", std::make_shared<FakeClient>(50ms, false, "tunneld: busy"), 50ms, 250ms, false},
      {"silent client", std::make_shared<FakeClient>(0ms, true), 400ms, 700ms, true},
      {"dropped", std::make_shared<FakeClient>(50ms, false, "tunneld response dropped"), 50ms, 250ms, true},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    app->client = c.client;
    ShellHandlers handlers(app, {.quit_wait = 400ms});
    auto started = std::chrono::steady_clock::now();
    handlers.on_tray_menu_event("quit");
    EXPECT_EQ(app->wait_for_exit(2s), 0) << c.name;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    if (c.client) {
      EXPECT_EQ(c.client->wait_for_ops(1), std::vector<std::size_t>{kShutdownOp}) << c.name;
    }
    // Asked to end, the service must not be started again behind the shutdown.
    auto expected = std::vector<std::string>{"stop restarts"};
    // Only the cases marked unanswered expect a forced end after the wait. In every case "stop
    // restarts" comes first.
    if (c.unanswered) expected.push_back("end unanswering 400");
    EXPECT_EQ(app->calls(), expected) << c.name;
  }
}

// With the default timings a silent client holds the quit for 5 to 5.5 seconds before the forced
// end with 5000ms.
TEST(Quit, RealLimitIsFiveSeconds) {
  auto app = std::make_shared<FakeApp>();
  auto client = std::make_shared<FakeClient>(0ms, true);
  app->client = client;
  ShellHandlers handlers(app);
  auto started = std::chrono::steady_clock::now();
  handlers.quit();
  handlers.quit();  // a second request while waiting changes nothing
  EXPECT_EQ(app->wait_for_exit(7s), 0);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5500ms);
  // Exactly one request shows that the second quit did not ask the service again.
  EXPECT_EQ(client->wait_for_ops(1).size(), 1u);
  EXPECT_EQ(app->calls().back(), "end unanswering 5000");
}

}  // namespace
}  // namespace tessaline::desktop::shell
