// Tunnel files, tunnel services and peer statistics against the stand-in tools in record mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessaline/platform/service_manager.hpp"
#include "wg/peer_stats.hpp"
#include "wg/tunnel_files.hpp"
#include "wg/tunnel_service.hpp"
#include "wg/vendor_tools.hpp"

namespace tessaline::tunneld::wg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Flavor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kBinDir = TESSALINE_BIN_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool service_running(const std::string& name) {
  const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  if (!manager) return false;
  auto service = manager->open_service(name, platform::kServiceQueryStatus);
  if (!service) return false;
  const auto state = service->query_state();
  return state && *state == platform::ServiceState::Running;
}

bool service_exists(const std::string& name) {
  const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  return manager && manager->open_service(name, platform::kServiceQueryStatus).has_value();
}

std::string service_command_line(const std::string& name) {
  const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
  auto service = manager->open_service(name, platform::kServiceQueryConfig);
  return service ? service->query_config().value().command_line : std::string();
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// A private ProgramData, stand-in state and service records; the stand-ins run from the build.
class WgTunnelService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("wg-service-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
    ::setenv("TESSALINE_STANDIN_DIR", (root_ / "standin").c_str(), 1);
    ::setenv("TESSALINE_SERVICES_DIR", (root_ / "services").c_str(), 1);
    fs::create_directories(root_ / "standin");
  }
  void TearDown() override {
    // The stand-in services end by themselves once their records are gone; one may still write
    // its last state meanwhile, so the removal is tried again for a moment.
    std::error_code error;
    for (int attempt = 0; attempt < 50; ++attempt) {
      fs::remove_all(root_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TunnelServiceOptions options() const { return {kBinDir, 5ms}; }
  void scenario(const std::string& text) { std::ofstream(root_ / "standin" / "scenario") << text; }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(root_ / "standin" / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path root_;
};

TEST_F(WgTunnelService, InstallWritesTheTextVerbatimAndStartsTheService) {
  const std::string conf = "[Interface]\r\nPrivateKey = k\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0";
  ASSERT_TRUE(run(install_tunnel("tokyo-2", Flavor::Standard, conf, options())));
  const fs::path path = root_ / "data" / "Tessaline" / "tunnels" / "tokyo-2.conf";
  EXPECT_EQ(tunnel_conf_path("tokyo-2"), path);
  EXPECT_EQ(read_file(path), conf);
  // The file holds the private key: owner-only, in an owner-only folder, no temporary left.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const std::string wireguard = fs::canonical(kBinDir / "vendor" / "wireguard" / "wireguard").string();
  EXPECT_THAT(calls(), ElementsAre("wireguard\t/installtunnelservice\t" + path.string()));
  EXPECT_TRUE(service_running("WireGuardTunnel$tokyo-2"));
  EXPECT_EQ(service_command_line("WireGuardTunnel$tokyo-2"), wireguard + " /tunnelservice " + path.string());

  // A second install over the running one works and takes the new file.
  ASSERT_TRUE(run(install_tunnel("tokyo-2", Flavor::Standard, "short", options())));
  EXPECT_EQ(read_file(path), "short");
  EXPECT_TRUE(service_running("WireGuardTunnel$tokyo-2"));
}

// The temporary file is a new owner-only file of our own: a leftover one, even a link placed
// there, is never written through.
TEST_F(WgTunnelService, TheTemporaryFileIsCreatedFreshAndOwnerOnly) {
  const fs::path dir = root_ / "data" / "Tessaline" / "tunnels";
  fs::create_directories(dir);
  const fs::path elsewhere = root_ / "elsewhere";
  std::ofstream(elsewhere) << "";
  fs::permissions(elsewhere, fs::perms(0644));
  fs::create_symlink(elsewhere, dir / "osaka.conf.tmp");
  ASSERT_TRUE(write_tunnel_conf("osaka", Flavor::Standard, "PrivateKey = secret"));
  EXPECT_EQ(read_file(elsewhere), "");
  EXPECT_EQ(read_file(dir / "osaka.conf"), "PrivateKey = secret");
  EXPECT_EQ(fs::symlink_status(dir / "osaka.conf").type(), fs::file_type::regular);
  EXPECT_EQ(fs::status(dir / "osaka.conf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A data folder someone made before us, open to others, is made owner-only again; one that is
// a link is refused, and nothing is written where it leads.
TEST_F(WgTunnelService, TheDataFolderIsMadeOwnerOnlyAndNeverALink) {
  const fs::path data = root_ / "data" / "Tessaline";
  fs::create_directories(data / "tunnels");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "tunnels", fs::perms(0755));
  ASSERT_TRUE(write_tunnel_conf("kyoto", Flavor::Standard, "PrivateKey = secret"));
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "tunnels").permissions(), fs::perms::owner_all);

  fs::remove_all(data);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", data);
  const auto linked = write_tunnel_conf("kyoto", Flavor::Standard, "PrivateKey = secret");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().message, ::testing::StartsWith("create conf dir: "));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(WgTunnelService, AToolThatHangsIsEndedAtItsLimit) {
  scenario("install_delay_ms=600000\nuninstall_delay_ms=600000\n");
  TunnelServiceOptions limited = options();
  limited.service_tool_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto installed = run(install_tunnel("hung", Flavor::Standard, "c", limited));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "wireguard.exe /installtunnelservice failed: timed out after 300 ms");
  const auto removed = run(uninstall_tunnel("hung", Flavor::Standard, limited));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "wireguard.exe /uninstalltunnelservice failed: timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_FALSE(service_exists("WireGuardTunnel$hung"));
}

TEST_F(WgTunnelService, AmneziaFilesCarryTheSplitDefaultRoute) {
  // Without a launcher only the file is written.
  const TunnelServiceOptions no_launcher{root_, 5ms, {}};
  (void)run(install_tunnel("awg", Flavor::Amnezia, "[Peer]\r\nAllowedIPs = 0.0.0.0/0", no_launcher));
  EXPECT_EQ(read_file(tunnel_conf_path("awg")), "[Peer]\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n");
  (void)run(install_tunnel("empty", Flavor::Amnezia, "", no_launcher));
  EXPECT_EQ(read_file(tunnel_conf_path("empty")), "");
}

// Planted before the data folder was the service's, entries of the wrong kind at the names of
// the tunnels folder and of a tunnel's file are moved aside, and the file is written.
TEST_F(WgTunnelService, EntriesOfTheWrongKindPlantedBeforeAreMovedOutOfTheWay) {
  const fs::path data = root_ / "data" / "Tessaline";
  fs::create_directories(data);
  std::ofstream(data / "tunnels") << "x";
  ASSERT_TRUE(write_tunnel_conf("a", Flavor::Standard, "c"));
  EXPECT_EQ(read_file(data / "tunnels" / "a.conf"), "c");

  const fs::path other = root_ / "other";
  ::setenv("ProgramData", other.c_str(), 1);
  fs::create_directories(other / "Tessaline" / "tunnels" / "b.conf");
  ASSERT_TRUE(write_tunnel_conf("b", Flavor::Standard, "c"));
  EXPECT_EQ(read_file(other / "Tessaline" / "tunnels" / "b.conf"), "c");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(other / "Tessaline" / "tunnels"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(names, [](const std::string& n) { return n.starts_with("b.conf.moved-"); }));
}

TEST_F(WgTunnelService, InstallErrorsNameTheFailedStep) {
  // Once the folder is the service's, only its owners can put something in the way.
  ASSERT_TRUE(write_tunnel_conf("z", Flavor::Standard, "c"));
  fs::remove_all(root_ / "data" / "Tessaline" / "tunnels");
  std::ofstream(root_ / "data" / "Tessaline" / "tunnels") << "x";
  auto result = run(install_tunnel("a", Flavor::Standard, "c", options()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, ::testing::StartsWith("create conf dir: "));
  EXPECT_THAT(result.error().message, HasSubstr("(os error "));

  fs::remove(root_ / "data" / "Tessaline" / "tunnels");
  fs::create_directories(root_ / "data" / "Tessaline" / "tunnels" / "a.conf");
  result = run(install_tunnel("a", Flavor::Standard, "c", options()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, ::testing::StartsWith("write conf: "));

  scenario("install_exit=1\n");
  result = run(install_tunnel("b", Flavor::Standard, "c", options()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "wireguard.exe /installtunnelservice failed: exit exit code: 1 (is this process elevated?)");
  EXPECT_EQ(read_file(tunnel_conf_path("b")), "c");  // the file stays written

  result = run(install_tunnel("c", Flavor::Standard, "c", {root_, 5ms}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "locate wireguard.exe: wireguard not found at " +
                                        (root_ / "vendor/wireguard/wireguard").string() + " or " +
                                        (root_ / "../../vendor/wireguard/wireguard").string());
}

TEST_F(WgTunnelService, VendorToolsAreFoundOnlyInsideTheInstallation) {
  fs::create_directories(root_ / "install" / "vendor" / "wireguard");
  std::ofstream(root_ / "install" / "vendor" / "wireguard" / "wg") << "";
  EXPECT_EQ(locate_vendor_tool_in(root_ / "install", "wireguard", "wg").value(),
            fs::canonical(root_ / "install" / "vendor" / "wireguard" / "wg"));
  // Two folders above the installation is outside it: a tool planted there is never run.
  fs::create_directories(root_ / "deep" / "a" / "b");
  fs::create_directories(root_ / "deep" / "vendor" / "wireguard");
  std::ofstream(root_ / "deep" / "vendor" / "wireguard" / "wg") << "";
  const fs::path dir = root_ / "deep" / "a" / "b";
  EXPECT_EQ(locate_vendor_tool_in(dir, "wireguard", "wg").error().message,
            "wg not found at " + (dir / "vendor/wireguard/wg").string() + " or " +
                (dir / "../../vendor/wireguard/wg").string());
  // Nor is a link inside that leads out of it.
  fs::create_directories(dir / "vendor" / "wireguard");
  fs::create_symlink(root_ / "deep" / "vendor" / "wireguard" / "wg", dir / "vendor" / "wireguard" / "wg");
  EXPECT_FALSE(locate_vendor_tool_in(dir, "wireguard", "wg"));
  EXPECT_EQ(strip_verbatim_prefix(R"(\\?\C:\Program Files\x)"), fs::path(R"(C:\Program Files\x)"));
  EXPECT_EQ(strip_verbatim_prefix("/opt/x"), fs::path("/opt/x"));
}

TEST_F(WgTunnelService, UninstallRemovesTheServiceAndReportsOnlyARealFailure) {
  ASSERT_TRUE(run(install_tunnel("a", Flavor::Standard, "c", options())));
  ASSERT_TRUE(run(uninstall_tunnel("a", Flavor::Standard, options())));
  EXPECT_FALSE(service_exists("WireGuardTunnel$a"));
  EXPECT_TRUE(fs::exists(tunnel_conf_path("a")));  // uninstalling keeps the file

  // Never installed: the tool fails, but nothing is left, so that counts as removed.
  EXPECT_TRUE(run(uninstall_tunnel("never", Flavor::Standard, options())));

  // The tool fails and the service is still there: that is an error.
  ASSERT_TRUE(run(install_tunnel("b", Flavor::Standard, "c", options())));
  scenario("uninstall_exit=3\n");
  const auto result = run(uninstall_tunnel("b", Flavor::Standard, options()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "wireguard.exe /uninstalltunnelservice failed: exit exit code: 3");
  EXPECT_TRUE(service_running("WireGuardTunnel$b"));

  const auto all = calls();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& c) { return c.starts_with("wireguard\t/uninstalltunnelservice\t"); }),
            3);
}

// A stopped service, or one whose process died, keeps its record but is down all the same.
TEST_F(WgTunnelService, AServiceThatIsNotRunningIsDown) {
  const auto kill_process = [&] {
    std::ifstream in(root_ / "services" / "wireguardtunnel$a" / "process");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    ::kill(pid, SIGKILL);
  };
  const auto stop = [] {
    const auto manager = platform::ServiceManager::open(platform::kManagerConnect);
    ASSERT_TRUE(manager->open_service("WireGuardTunnel$a", platform::kServiceStop)->stop());
  };
  const auto uninstall = [&] { ASSERT_TRUE(run(uninstall_tunnel("a", Flavor::Standard, options()))); };
  const std::function<void()> ends[] = {kill_process, stop, uninstall};
  for (const auto& end : ends) {
    ASSERT_TRUE(run(install_tunnel("a", Flavor::Standard, "c", options())));
    EXPECT_FALSE(tunnel_service_down("a", Flavor::Standard));
    end();
    bool down = false;
    for (int i = 0; i < 500 && !down; ++i, std::this_thread::sleep_for(10ms)) down = tunnel_service_down("a", Flavor::Standard);
    EXPECT_TRUE(down);
    (void)run(uninstall_tunnel("a", Flavor::Standard, options()));
  }
}

TEST_F(WgTunnelService, UninstallPausesAfterTheTool) {
  ASSERT_TRUE(run(install_tunnel("a", Flavor::Standard, "c", options())));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(uninstall_tunnel("a", Flavor::Standard, {kBinDir, 1000ms})));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
}

TEST_F(WgTunnelService, PeerDumpReadsTheRunningTunnel) {
  EXPECT_EQ(run(peer_dump("a", Flavor::Standard, kBinDir)), std::nullopt);  // not running
  ASSERT_TRUE(run(install_tunnel("a", Flavor::Standard, "[Interface]\nPrivateKey = secret\n", options())));
  scenario("handshake=1700000000\nrx=11\ntx=22\n");
  EXPECT_EQ(run(peer_dump("a", Flavor::Standard, kBinDir)), (PeerStats{1700000000, 11, 22}));
  EXPECT_EQ(run(latest_handshake("a", Flavor::Standard, kBinDir)), 1700000000);
  scenario("handshake=none\n");
  EXPECT_EQ(run(latest_handshake("a", Flavor::Standard, kBinDir)), 0);
  scenario("dump_exit=1\n");
  EXPECT_EQ(run(peer_dump("a", Flavor::Standard, kBinDir)), std::nullopt);
  // An AmneziaWG tunnel is read with the AmneziaWG tool, which finds no such tunnel.
  scenario("");
  EXPECT_EQ(run(peer_dump("a", Flavor::Amnezia, kBinDir)), std::nullopt);
  EXPECT_EQ(calls().back(), "awg\tshow\ta\tdump");
  EXPECT_EQ(run(peer_dump("a", Flavor::Amnezia, root_)), std::nullopt);  // no tool at all
}

}  // namespace
}  // namespace tessaline::tunneld::wg
