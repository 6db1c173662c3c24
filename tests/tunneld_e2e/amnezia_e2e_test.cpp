// AmneziaWG tunnels through the real programs: the tunnel service registers a service that runs
// the launcher, which loads the stand-in tunnel library; and the sweep "cleanup-owned".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tessaline/platform/service_manager.hpp"
#include "tunneld_harness.hpp"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kTunneld = TESSALINE_TUNNELD;
const fs::path kBinDir = TESSALINE_BIN_DIR;
constexpr const char* kPrivateKey = "amneziaE2eKeyNeverToBeLoggedAAAAAAAAAAAAAA=";

std::string amnezia_conf() {
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey +
         "\nJc = 4\nJmin = 40\nJmax = 70\nH1 = 1\n[Peer]\nPublicKey = peerkey=\n"
         "Endpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads messages until one is the state; false when the time is up first.
bool read_until_state(LineClient& client, protocol::TunnelState state) {
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    const auto m = client.read_message(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!m) return false;
    const auto* e = std::get_if<protocol::server::Event>(&*m);
    const auto* s = e ? std::get_if<protocol::event::StateChanged>(&e->event) : nullptr;
    if (s && s->snapshot.state == state) return true;
  }
  return false;
}

// The test's process reads the same service records as the tunnel service it started, and the
// services it starts itself see the same folders.
class ServiceRecords {
 public:
  explicit ServiceRecords(const fs::path& root) : root_(root) {
    ::setenv("TESSALINE_SERVICES_DIR", (root / "services").c_str(), 1);
    ::setenv("ProgramData", (root / "data").c_str(), 1);
    ::setenv("TESSALINE_STANDIN_DIR", (root / "standin").c_str(), 1);
  }
  // Services left by a failed test are removed, and their launchers waited for, before the
  // folder goes.
  ~ServiceRecords() {
    std::error_code ec;
    fs::remove_all(root_ / "services", ec);
    eventually([&] { return launchers_running() == 0; });
    for (const char* name : {"TESSALINE_SERVICES_DIR", "ProgramData", "TESSALINE_STANDIN_DIR"}) ::unsetenv(name);
  }

  int launchers_running() const {
    int open = 0;
    for (const auto& line : read_lines(root_ / "data" / "Tessaline" / "awg-tunnel.log")) {
      open += line.starts_with("[awg-tunnel] calling") ? 1 : 0;
      open -= line.starts_with("[awg-tunnel] WireGuardTunnelService returned") ? 1 : 0;
    }
    return open;
  }

  static std::optional<platform::Service> open(const std::string& name) {
    auto manager = platform::ServiceManager::open(platform::kManagerConnect);
    if (!manager) return std::nullopt;
    auto service = manager->open_service(name, platform::kServiceQueryConfig | platform::kServiceQueryStatus);
    if (!service) return std::nullopt;
    return std::move(*service);
  }
  static bool gone(const std::string& name) {
    auto manager = platform::ServiceManager::open(platform::kManagerConnect);
    const auto service = manager->open_service(name, platform::kServiceQueryStatus);
    return !service && service.error().kind == platform::ServiceErrorKind::NotFound;
  }
  static bool running(const std::string& name) {
    auto service = open(name);
    return service && service->query_state() == platform::ServiceState::Running;
  }
  static void create(const std::string& name, const std::string& command_line, bool start) {
    auto manager = platform::ServiceManager::open(platform::kManagerConnect | platform::kManagerCreateService).value();
    auto service = manager.create_service({name, name, command_line}, platform::kServiceStart).value();
    if (start) {
      ASSERT_TRUE(service.start());
    }
  }

 private:
  fs::path root_;
};

TEST(AmneziaEndToEnd, ConnectReconnectAndDisconnectThroughTheLauncher) {
  TunneldUnderTest service(kTunneld, "amnezia");
  ServiceRecords records(service.root);
  auto client = LineClient::connect(service.pipe, kPatience);
  ASSERT_TRUE(client) << read_file(service.root / "stderr.txt");

  const protocol::request::Connect connect{{protocol::Flavor::Amnezia, "Home", amnezia_conf(), std::nullopt}};
  ASSERT_TRUE(client->send(1, connect));
  ASSERT_TRUE(read_until_state(*client, protocol::TunnelState::Connected)) << service.log();

  const std::string conf_path = (service.tunnels_dir() / "home.conf").string();
  const std::string launcher = fs::canonical(kBinDir / "vendor" / "awg" / "tessaline-awg-tunnel").string();
  auto registered = ServiceRecords::open("TessalineAWG$home");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->query_config().value().command_line, launcher + " /tunnelservice " + conf_path);
  EXPECT_EQ(registered->query_config().value().display_name, "Tessaline AmneziaWG: home");
  EXPECT_TRUE(ServiceRecords::running("TessalineAWG$home"));
  const auto calls = service.calls();
  EXPECT_THAT(calls, Contains("tunnel.dll\tWireGuardTunnelService\thome"));
  EXPECT_THAT(calls, Contains("awg\tshow\thome\tdump"));
  EXPECT_TRUE(service.log_holds(
      "INFO tessaline_tunneld::wg: installing AWG tunnel via SCM name=\"home\" launcher=\"" + launcher + "\"",
      kPatience));

  // Connecting again while the tunnel runs replaces its service.
  ASSERT_TRUE(client->send(2, connect));
  ASSERT_TRUE(read_until_state(*client, protocol::TunnelState::Connected)) << service.log();
  EXPECT_TRUE(ServiceRecords::running("TessalineAWG$home"));
  EXPECT_THAT(service.log(), Not(HasSubstr("create service")));

  ASSERT_TRUE(client->send(3, protocol::request::Disconnect{}));
  ASSERT_TRUE(read_until_state(*client, protocol::TunnelState::Disconnected));
  EXPECT_TRUE(eventually([] { return ServiceRecords::gone("TessalineAWG$home"); }));
  EXPECT_TRUE(eventually([&] { return records.launchers_running() == 0; }));
  EXPECT_EQ(read_lines(service.root / "data" / "Tessaline" / "awg-tunnel.log").back(),
            "[awg-tunnel] WireGuardTunnelService returned ok=true");
  EXPECT_THAT(service.log(), Not(HasSubstr(kPrivateKey)));
}

// Runs "tessaline-tunneld cleanup-owned" with the service's environment; exit code and stderr.
std::pair<int, std::string> run_cleanup(const TunneldUnderTest& service) {
  const std::string err_path = (service.root / "cleanup-stderr.txt").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ProgramData", (service.root / "data").c_str(), 1);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::execl(kTunneld.c_str(), kTunneld.c_str(), "cleanup-owned", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_path)};
}

TEST(AmneziaEndToEnd, CleanupOwnedRemovesOnlyThisInstallationsServices) {
  TunneldUnderTest service(kTunneld, "cleanup");
  ServiceRecords records(service.root);
  // The running service sweeps this installation's leftovers before it serves its pipe: the
  // services below are made only once that sweep is over, or it may take them first.
  ASSERT_TRUE(LineClient::connect(service.pipe, kPatience)) << read_file(service.root / "stderr.txt");
  const fs::path tunnels = service.tunnels_dir();
  // Nothing to look at yet: no output, nothing contacted.
  EXPECT_EQ(run_cleanup(service), (std::pair<int, std::string>{0, ""}));

  fs::create_directories(tunnels);
  for (const char* file : {"home.conf", "work.conf", "other.conf", "HOME.CONF", "my_home.conf"}) {
    std::ofstream(tunnels / file) << amnezia_conf();
  }
  const std::string bin = fs::canonical(kBinDir).string();
  const auto conf = [&](const char* stem) { return (tunnels / (std::string(stem) + ".conf")).string(); };
  // Owned: both kinds for "home" (the AmneziaWG one running), and a launcher beside the service.
  ServiceRecords::create("WireGuardTunnel$home", bin + "/vendor/wireguard/wireguard /tunnelservice " + conf("home"), false);
  ServiceRecords::create("TessalineAWG$home",
                         "\"" + bin + "/vendor/awg/tessaline-awg-tunnel\" /tunnelservice \"" + conf("home") + "\"", true);
  ServiceRecords::create("TessalineAWG$work", bin + "/tessaline-awg-tunnel /tunnelservice " + conf("work"), false);
  // Not owned: another installation's tool, and this tool on a file elsewhere.
  ServiceRecords::create("WireGuardTunnel$other", "/opt/other/vendor/wireguard/wireguard /tunnelservice " + conf("other"),
                         false);
  ServiceRecords::create("TessalineAWG$other",
                         bin + "/vendor/awg/tessaline-awg-tunnel /tunnelservice /elsewhere/other.conf", false);
  ASSERT_TRUE(eventually([&] { return records.launchers_running() == 1; }));

  const auto [code, err] = run_cleanup(service);
  EXPECT_EQ(code, 0) << err;
  EXPECT_THAT(err, HasSubstr("[tunneld] refusing to remove non-owned service WireGuardTunnel$other\n"));
  EXPECT_THAT(err, HasSubstr("[tunneld] refusing to remove non-owned service TessalineAWG$other\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  for (const char* name : {"WireGuardTunnel$home", "TessalineAWG$home", "TessalineAWG$work"}) {
    EXPECT_TRUE(eventually([&] { return ServiceRecords::gone(name); })) << name;
  }
  EXPECT_TRUE(eventually([&] { return records.launchers_running() == 0; }));
  EXPECT_FALSE(ServiceRecords::gone("WireGuardTunnel$other"));

  // Without the rights to open the services nothing is removed, and that is a failure.
  std::ofstream(service.root / "services" / "faults") << "open_service * access_denied\n";
  const auto [denied_code, denied_err] = run_cleanup(service);
  EXPECT_EQ(denied_code, 1);
  EXPECT_THAT(denied_err, HasSubstr("[tunneld] cannot open WireGuardTunnel$other: IO error in winapi call\n"));

  // A service already marked for deletion: the delete fails, the sweep goes on.
  ServiceRecords::create("TessalineAWG$work", bin + "/vendor/awg/tessaline-awg-tunnel /tunnelservice " + conf("work"),
                         false);
  std::ofstream(service.root / "services" / "faults") << "delete TessalineAWG$work marked_for_deletion\n";
  const auto [marked_code, marked_err] = run_cleanup(service);
  EXPECT_EQ(marked_code, 1);
  EXPECT_THAT(marked_err, HasSubstr("[tunneld] cannot delete TessalineAWG$work: IO error in winapi call\n"));
  EXPECT_THAT(marked_err, HasSubstr("[tunneld] refusing to remove non-owned service WireGuardTunnel$other\n"));
}

}  // namespace
}  // namespace tessaline::e2e
