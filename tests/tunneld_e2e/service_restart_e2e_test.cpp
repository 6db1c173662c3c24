// The desktop program's own start of the real tunnel service, with the stand-in tools in record
// mode: the service is killed while a tunnel is up and is started again; its start-up sweep takes
// the old tunnel down and the client reads the state again, so the page is back in sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>

#include "tessaline/desktop/managed_state.hpp"
#include "tessaline/desktop/tunneld_client/start.hpp"
#include "tessaline/desktop/tunneld_client/texts.hpp"
#include "tessaline/platform/service_manager.hpp"
#include "tunneld_harness.hpp"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using desktop::TunnelReply;

const fs::path kBinDir = TESSALINE_BIN_DIR;

// The "tunnel:state" events the page would get, with their arrival.
class PageEvents final : public desktop::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name != desktop::kStateEvent) return;
    {
      std::lock_guard lock(mutex_);
      states_.push_back({std::move(payload), Clock::now()});
    }
    changed_.notify_all();
  }
  // The first state holding `text` that arrived after `since`; its arrival time.
  std::optional<Clock::time_point> wait_for(std::string_view text, Clock::time_point since,
                                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [payload, at] : states_) {
        if (at >= since && payload.find(text) != std::string::npos) found = at;
        if (found) return true;
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> states_;
};

// The process that serves the socket address, told by the socket itself.
pid_t service_pid(const std::string& address) {
  auto client = LineClient::connect(address, kPatience);
  if (!client) return -1;
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(client->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
  return cred.pid;
}

// Whether the service manager still knows the tunnel's service.
bool registered(const std::string& tunnel) {
  const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  return manager && manager->open_service("WireGuardTunnel$" + tunnel, platform::kServiceQueryStatus).has_value();
}

template <class Condition>
bool eventually(Condition condition) {
  const auto until = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool ok(const TunnelReply& reply) { return reply && std::holds_alternative<protocol::response::Ok>(*reply); }

std::string reply_text(const TunnelReply& reply) {
  return reply ? std::string("a reply") : desktop::to_json(reply.error());
}

class ServiceRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tunneld-restart-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "standin");
    std::ofstream(root_ / "standin" / "scenario") << "handshake=now\nrx=100\ntx=200\n";
    address_ = "@tessaline-restart-" + std::to_string(::getpid());
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
    ::setenv("TESSALINE_PIPE", address_.c_str(), 1);
    ::setenv("TESSALINE_STANDIN_DIR", (root_ / "standin").c_str(), 1);
    ::setenv("TESSALINE_SERVICES_DIR", (root_ / "services").c_str(), 1);
    ::setenv("TESSALINE_LOG", "info", 1);  // the sweep logs what it removed at info
  }
  void TearDown() override {
    runner_ = {};  // stops the restarts before the last service is ended
    if (const pid_t pid = service_pid_now(); pid > 0) ::kill(pid, SIGTERM);
    const auto until = Clock::now() + kPatience;
    while (desktop::probe_tunneld_pipe(desktop::system_pipe_opener()) && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    std::error_code ignored;
    for (const char* name : {"ProgramData", "TESSALINE_PIPE", "TESSALINE_STANDIN_DIR", "TESSALINE_SERVICES_DIR",
                             "TESSALINE_LOG"}) {
      ::unsetenv(name);
    }
    fs::remove_all(root_, ignored);
  }

  pid_t service_pid_now() const {
    return desktop::probe_tunneld_pipe(desktop::system_pipe_opener()) ? service_pid(address_) : -1;
  }

  void start_program() {
    auto options = desktop::TunneldStartOptions::system();
    options.current_executable = []() -> Result<fs::path> { return kBinDir / "tessaline-vpn"; };
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    runner_ = std::jthread([this, options](std::stop_token stop) {
      desktop::run_tunneld_service(state_, events_, options, stop);
    });
    const auto until = Clock::now() + kPatience;
    while (!answered() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }

  // A service answered: the commands reach its client, no longer only why it is missing.
  bool answered() const {
    auto gate = std::dynamic_pointer_cast<desktop::TunneldGate>(state_.tunneld());
    return gate && gate->client();
  }

  void connect(const std::string& name) {
    const auto asked = Clock::now();
    const std::string conf =
        "[Interface]\nPrivateKey = cRestartTestPrivateKeyAAAAAAAAAAAAAAAAAAAAA=\nAddress = 10.8.0.2/32\n\n[Peer]\n"
        "PublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
    auto reply = state_.tunneld()->request(
        protocol::request::Connect{protocol::TunnelConfig{protocol::Flavor::Standard, name, conf, std::nullopt}});
    ASSERT_TRUE(ok(reply)) << reply_text(reply);
    ASSERT_TRUE(events_->wait_for(R"("state":"connected")", asked, kPatience)) << "never connected";
    ASSERT_TRUE(registered(name));
  }

  // What the program told of its services' ends (besides their starts and answers).
  std::vector<std::string> end_lines() {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> ends;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(ends),
                 [](const std::string& line) { return line.starts_with("the tunnel service ended"); });
    return ends;
  }

  fs::path root_;
  std::string address_;
  desktop::ManagedState state_{nullptr};
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>();
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::jthread runner_;
};

TEST_F(ServiceRestart, AKilledServiceIsStartedAgainAndItsTunnelIsSweptAway) {
  start_program();
  ASSERT_TRUE(answered()) << "the service was not started";
  connect("restart");
  const pid_t first = service_pid(address_);
  ASSERT_GT(first, 0);

  // Killed as a crash would: nothing of it takes the tunnel down.
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const auto back = events_->wait_for(R"("state":"disconnected")", killed, kPatience);
  ASSERT_TRUE(back) << "the page never heard the tunnel is down";
  // One pause of 1 s, the service's start and the client's reopen: about 2 s, more on a loaded
  // machine under a sanitizer; a pause from further along the back-off (up to 30 s) still shows.
  EXPECT_LT(*back - killed, 8s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(*back - killed).count()
                                << " ms";
  const pid_t second = service_pid(address_);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // The new service's start-up sweep took the old tunnel's service away.
  EXPECT_TRUE(eventually([] { return !registered("restart"); })) << "the old tunnel is still there";
  EXPECT_NE(read_file(root_ / "data" / "Tessaline" / "tunneld.log")
                .find("removed leftover tunnel service service=\"WireGuardTunnel$restart\""),
            std::string::npos);
  ASSERT_FALSE(end_lines().empty());
  // 1 s after a service that answered at once; a step further along the back-off when a busy
  // machine made the first hello go unanswered.
  EXPECT_THAT(end_lines().front(),
              ::testing::MatchesRegex("the tunnel service ended \\(terminated by signal 9\\); starting it again in (1|2|4) s"));

  // A disconnect asked while the service is down waits for the new one and succeeds there.
  connect("again");
  const pid_t third_before = service_pid(address_);
  ASSERT_EQ(::kill(third_before, SIGKILL), 0);
  // Asked once the client has seen the connection end (its requests wait for the next one).
  ASSERT_TRUE(eventually([] { return !desktop::probe_tunneld_pipe(desktop::system_pipe_opener()); }));
  std::this_thread::sleep_for(100ms);
  auto disconnected = state_.tunneld()->request(protocol::request::Disconnect{});
  EXPECT_TRUE(ok(disconnected)) << reply_text(disconnected);
  EXPECT_TRUE(eventually([] { return !registered("again"); })) << "a tunnel is left after the disconnect";
  auto status = state_.tunneld()->request(protocol::request::Status{});
  ASSERT_TRUE(status && std::holds_alternative<protocol::response::Status>(*status)) << reply_text(status);
  EXPECT_EQ(std::get<protocol::response::Status>(*status).snapshot.state, protocol::TunnelState::Disconnected);
  EXPECT_EQ(end_lines().size(), 2u);
}

}  // namespace
}  // namespace tessaline::e2e
