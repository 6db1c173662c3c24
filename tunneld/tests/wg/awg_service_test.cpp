// AmneziaWG tunnel services against the service-manager stand-in, the real launcher and the
// stand-in tunnel library of the build's vendor folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tessaline/platform/service_manager.hpp"
#include "wg/awg_service.hpp"
#include "wg/peer_stats.hpp"
#include "wg/tunnel_files.hpp"
#include "wg/tunnel_service.hpp"

namespace tessaline::tunneld::wg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Flavor;

// The build's binary folder serves as the installation, and its vendor folder holds the launcher
// the services are registered with.
const fs::path kBinDir = TESSALINE_BIN_DIR;
// An AmneziaWG tunnel configuration: the Jc and H1 lines are what set it apart from a plain
// WireGuard one.
const std::string kConf =
    "[Interface]\nPrivateKey = awgTestPrivateKey=\nJc = 4\nH1 = 1\n[Peer]\nPublicKey = peer=\n"
    "Endpoint = 203.0.113.9:51820\nAllowedIPs = 0.0.0.0/0\n";

// Runs the coroutine to completion on a private io_context. Calling get() on the future rethrows
// anything the coroutine threw.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

platform::ServiceManager manager() { return platform::ServiceManager::open(platform::kManagerConnect).value(); }

// Returns empty when the service cannot be opened; the tests use that to check that a service
// record is gone.
std::optional<platform::Service> open(const std::string& name) {
  auto service = manager().open_service(name, platform::kServiceQueryConfig | platform::kServiceQueryStatus);
  if (!service) return std::nullopt;
  return std::move(*service);
}

bool running(const std::string& name) {
  auto service = open(name);
  return service && service->query_state() == platform::ServiceState::Running;
}

// Polls every 10 ms and gives up after 20 s. A condition that already holds returns at once
// without sleeping.
template <class Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A private ProgramData, stand-in state and service records.
class AwgService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaline-awg-service-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
    ::setenv("TESSALINE_STANDIN_DIR", (root_ / "standin").c_str(), 1);
    ::setenv("TESSALINE_SERVICES_DIR", (root_ / "services").c_str(), 1);
    fs::create_directories(root_ / "standin");
  }
  void TearDown() override {
    // The tunnel library ends its process once the service records are gone; every launcher has
    // written its last line when each "calling" line has its "returned" line.
    fs::remove_all(root_ / "services");
    // Counts +1 for each "calling" line and −1 for each "returned" line. A total of zero means
    // every launcher has finished writing to the log.
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(root_ / "data" / "Tessaline" / "awg-tunnel.log");
      int open_calls = 0;
      for (std::string line; std::getline(in, line);) {
        open_calls += line.starts_with("[awg-tunnel] calling") ? 1 : 0;
        open_calls -= line.starts_with("[awg-tunnel] WireGuardTunnelService returned") ? 1 : 0;
      }
      return open_calls == 0;
    }));
    std::error_code ec;
    // The error_code overload of remove_all returns (uintmax_t)-1 on failure. The removal is
    // retried because files may still be held open for a short time after the processes end.
    EXPECT_TRUE(eventually([&] { return fs::remove_all(root_, ec) != static_cast<std::uintmax_t>(-1) && !ec; }));
  }

  TunnelServiceOptions options() const { return {kBinDir, 5ms, {}}; }
  void scenario(const std::string& text) { std::ofstream(root_ / "standin" / "scenario") << text; }
  // Appends, so faults add up within a test. Each line names an operation, a service (or "*" for
  // any) and the error to return.
  void fault(const std::string& line) { std::ofstream(root_ / "services" / "faults", std::ios::app) << line << "\n"; }
  bool tunnel_up(const std::string& name) const {
    return fs::exists(root_ / "standin" / "awg-tunnels" / (name + ".pid"));
  }

  fs::path root_;
};

TEST_F(AwgService, ConnectRegistersTheLauncherServiceAndTheTunnelRuns) {
  ASSERT_TRUE(run(install_tunnel("home", Flavor::Amnezia, kConf, options())));
  const fs::path launcher = fs::canonical(kBinDir / "vendor" / "awg" / "tessaline-awg-tunnel");
  const fs::path conf = root_ / "data" / "Tessaline" / "tunnels" / "home.conf";
  auto service = open("TessalineAWG$home");
  ASSERT_TRUE(service);
  const auto config = service->query_config().value();
  EXPECT_EQ(config.display_name, "Tessaline AmneziaWG: home");
  // The command line has no quotes because neither path in the test folders contains a space (see
  // QuotesOnlyWhatNeedsIt).
  EXPECT_EQ(config.command_line, launcher.string() + " /tunnelservice " + conf.string());
  EXPECT_EQ(config.start_type, platform::ServiceStartType::Demand);
  EXPECT_EQ(config.error_control, platform::ServiceErrorControl::Normal);

  // The launcher hands the rewritten file to the library, and the AmneziaWG tool reads the tunnel.
  ASSERT_TRUE(eventually([&] { return tunnel_up("home"); }));
  std::ifstream given(root_ / "standin" / "awg-tunnels" / "home.conf");
  // The library receives exactly the conf text that read_tunnel_conf returns, which is the
  // rewritten file and not kConf as given.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(given), {}), read_tunnel_conf("home").value());
  scenario("handshake=1700000000\nrx=5\ntx=6\n");
  EXPECT_EQ(run(peer_dump("home", Flavor::Amnezia, kBinDir)), (PeerStats{1700000000, 5, 6}));

  ASSERT_TRUE(run(uninstall_tunnel("home", Flavor::Amnezia, options())));
  EXPECT_FALSE(open("TessalineAWG$home"));
  EXPECT_FALSE(tunnel_up("home"));
  // Once the tunnel is uninstalled, peer_dump finds nothing to read and returns empty.
  EXPECT_EQ(run(peer_dump("home", Flavor::Amnezia, kBinDir)), std::nullopt);
}

TEST_F(AwgService, ReconnectWaitsUntilTheOldServiceIsGone) {
  // The old tunnel takes longer to go down than a fixed pause would allow.
  scenario("stop_delay_ms=700\n");
  ASSERT_TRUE(run(install_tunnel("home", Flavor::Amnezia, kConf, options())));
  ASSERT_TRUE(eventually([&] { return tunnel_up("home"); }));
  const auto reinstalled = run(install_tunnel("home", Flavor::Amnezia, kConf, options()));
  ASSERT_TRUE(reinstalled) << reinstalled.error().message;
  EXPECT_TRUE(eventually([&] { return running("TessalineAWG$home"); }));
}

TEST_F(AwgService, UninstallReportsAServiceLeftBehind) {
  ASSERT_TRUE(run(install_tunnel("home", Flavor::Amnezia, kConf, options())));
  // Both delete and stop are denied, yet the error names the delete step, and the service keeps
  // running.
  fault("delete TessalineAWG$home access_denied");
  fault("stop TessalineAWG$home access_denied");
  const auto result = run(uninstall_tunnel("home", Flavor::Amnezia, options()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "delete service: IO error in winapi call");
  EXPECT_TRUE(running("TessalineAWG$home"));
}

// A service that never existed counts as removed, and so does one the manager reports as already
// marked for deletion.
TEST_F(AwgService, UninstallCountsMissingAndMarkedServicesAsRemoved) {
  EXPECT_TRUE(uninstall_awg_service("TessalineAWG$never"));
  ASSERT_TRUE(run(install_tunnel("home", Flavor::Amnezia, kConf, options())));
  fault("delete TessalineAWG$home marked_for_deletion");
  EXPECT_TRUE(uninstall_awg_service("TessalineAWG$home"));
}

TEST_F(AwgService, UninstallReportsAServiceItCannotOpen) {
  ASSERT_TRUE(run(install_tunnel("home", Flavor::Amnezia, kConf, options())));
  fault("open_service TessalineAWG$home access_denied");
  const auto result = uninstall_awg_service("TessalineAWG$home");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "open service: IO error in winapi call");
}

// Each case names the step in its message. A "*" fault applies to any service name.
TEST_F(AwgService, InstallErrorsNameTheFailedStep) {
  const struct {
    std::string fault;
    std::string message;
  } cases[] = {
      {"open_manager * access_denied", "scm connect: IO error in winapi call"},
      {"create * other", "create service: IO error in winapi call"},
      {"set_sid_type * other", "set service SID type: IO error in winapi call"},
      {"start * other", "start service: IO error in winapi call"},
  };
  for (const auto& c : cases) {
    // The services folder is made again for each case, because removing it at the end of a case
    // clears both the previous fault and the record left by the install.
    fs::create_directories(root_ / "services");
    fault(c.fault);
    const auto result = run(install_tunnel("home", Flavor::Amnezia, kConf, options()));
    ASSERT_FALSE(result) << c.fault;
    EXPECT_EQ(result.error().message, c.message);
    fs::remove_all(root_ / "services");
  }
}

// The launcher directly in the installation folder wins over the one in vendor/awg. The install
// error wraps the locate error with "locate awg launcher: ".
TEST_F(AwgService, LauncherBesideTheServiceIsPreferredAndOnlyInsideCounts) {
  const fs::path inst = root_ / "inst";
  fs::create_directories(inst / "vendor" / "awg");
  EXPECT_EQ(locate_awg_launcher_in(inst).error().message,
            "tessaline-awg-tunnel not found at " + (inst / "tessaline-awg-tunnel").string() + " or " +
                (inst / "vendor" / "awg" / "tessaline-awg-tunnel").string());
  const auto result = run(install_tunnel("home", Flavor::Amnezia, kConf, {inst, 5ms, {}}));
  EXPECT_EQ(result.error().message, "locate awg launcher: " + locate_awg_launcher_in(inst).error().message);

  std::ofstream(inst / "vendor" / "awg" / "tessaline-awg-tunnel") << "";
  EXPECT_EQ(locate_awg_launcher_in(inst).value(), fs::canonical(inst / "vendor" / "awg" / "tessaline-awg-tunnel"));
  std::ofstream(inst / "tessaline-awg-tunnel") << "";
  EXPECT_EQ(locate_awg_launcher_in(inst).value(), fs::canonical(inst / "tessaline-awg-tunnel"));
  // A link that leads out of the installation is not used.
  fs::remove(inst / "tessaline-awg-tunnel");
  fs::remove(inst / "vendor" / "awg" / "tessaline-awg-tunnel");
  std::ofstream(root_ / "elsewhere") << "";
  // The link resolves to a file outside the installation, so it counts as not found even though
  // the file it points to exists.
  fs::create_symlink(root_ / "elsewhere", inst / "tessaline-awg-tunnel");
  EXPECT_FALSE(locate_awg_launcher_in(inst));
}

// Only a path containing a space is quoted; each path is checked separately.
TEST(AwgServiceCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(awg_service_command_line(R"(C:\Program Files\Tessaline\vendor\awg\tessaline-awg-tunnel.exe)",
                                     R"(C:\ProgramData\Tessaline\tunnels\home.conf)"),
            R"("C:\Program Files\Tessaline\vendor\awg\tessaline-awg-tunnel.exe" /tunnelservice )"
            R"(C:\ProgramData\Tessaline\tunnels\home.conf)");
  EXPECT_EQ(awg_service_command_line("/opt/t/tessaline-awg-tunnel", "/data dir/tunnels/x.conf"),
            R"(/opt/t/tessaline-awg-tunnel /tunnelservice "/data dir/tunnels/x.conf")");
}

}  // namespace
}  // namespace tessaline::tunneld::wg
