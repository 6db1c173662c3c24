// tessaline-awg-tunnel.exe started by hand under Wine (the service manager's start is the
// AmneziaWG end-to-end test): each failure's exit code and its last line in awg-tunnel.log, with
// the system's texts for the library load and the export look-up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/common/windows_command_line.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

struct LauncherRun {
  std::optional<std::uint32_t> code;
  std::string last_line;  // of the launcher's log
};

class WindowsLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaline-launcher-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    awg_ = root_ / "inst" / "vendor" / "awg";
    fs::create_directories(awg_);
    conf_ = root_ / "de-1.conf";
    fs::copy_file(bin_dir() / "vendor" / "awg" / "tessaline-awg-tunnel.exe", awg_ / "tessaline-awg-tunnel.exe");
    write_file(conf_, good_conf_);
    set_env(L"ProgramData", root_ / "data");
    fs::create_directories(log_path().parent_path());  // as the tunnel service makes it
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  LauncherRun run(const fs::path& launcher, const std::vector<std::string>& args) {
    asio::io_context io;
    LauncherRun result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      platform::ProcessSpec spec;
      spec.program = launcher;
      spec.args = args;
      spec.output = platform::ChildOutput::Capture;
      if (auto done = co_await platform::run_process(spec)) result.code = done->status.code;
    }, asio::detached);
    io.run();
    std::string log = read_file(log_path());
    while (!log.empty() && log.back() == '\n') log.pop_back();
    result.last_line = log.substr(log.rfind('\n') + 1);
    return result;
  }
  LauncherRun run_here(const std::vector<std::string>& args) { return run(awg_ / "tessaline-awg-tunnel.exe", args); }
  fs::path log_path() const { return root_ / "data" / "Tessaline" / "awg-tunnel.log"; }

  const std::string good_conf_ =
      "[Interface]\nPrivateKey = launcherTestKey=\nJc = 3\n[Peer]\nPublicKey = peer=\nEndpoint = 203.0.113.1:51820\n";
  fs::path root_;
  fs::path awg_;
  fs::path conf_;
};

TEST_F(WindowsLauncher, UsageWithoutTheTunnelServiceArgument) {
  const LauncherRun wrong = run_here({"/TunnelService", conf_.string()});
  EXPECT_EQ(wrong.code, 2u);
  EXPECT_EQ(wrong.last_line, "This binary is invoked by SCM as a per-tunnel service.");
}

TEST_F(WindowsLauncher, ConfigurationThatCannotBeRead) {
  const fs::path missing = root_ / "missing.conf";
  const LauncherRun absent = run_here({"/tunnelservice", missing.string()});
  EXPECT_EQ(absent.code, 7u);
  EXPECT_TRUE(absent.last_line.starts_with("[awg-tunnel] cannot read " + missing.string() + ": ")) << absent.last_line;
  EXPECT_TRUE(absent.last_line.ends_with(" (os error 2)")) << absent.last_line;

  // A folder opened as a file: the system's access error, as Windows reports it.
  const LauncherRun folder = run_here({"/tunnelservice", awg_.string()});
  EXPECT_EQ(folder.code, 7u);
  EXPECT_TRUE(folder.last_line.ends_with(": " + platform::os_error_text(ERROR_ACCESS_DENIED))) << folder.last_line;

  write_file(root_ / "latin1.conf", "[Interface]\nName = caf\xe9\n");
  const LauncherRun latin1 = run_here({"/tunnelservice", (root_ / "latin1.conf").string()});
  EXPECT_EQ(latin1.code, 7u);
  EXPECT_EQ(latin1.last_line,
            "[awg-tunnel] cannot read " + (root_ / "latin1.conf").string() + ": stream did not contain valid UTF-8");
}

// A configuration path outside the ANSI code page reaches the launcher whole.
TEST_F(WindowsLauncher, ReadsAConfigurationUnderAFolderWithAnyLetters) {
  const fs::path conf = root_ / fs::path(u8"Z\u00fcrich \u6771\u4eac") / "de-1.conf";
  write_file(conf, good_conf_);
  const LauncherRun run = run_here({"/tunnelservice", conf.string()});
  EXPECT_EQ(run.code, 3u);  // read, then no library beside this copy
  const std::string log = read_file(root_ / "data" / "Tessaline" / "awg-tunnel.log");
  EXPECT_NE(log.find("[awg-tunnel] conf=" + conf.string() + " name=de-1 bytes=" + std::to_string(good_conf_.size())),
            std::string::npos)
      << log;
}

TEST_F(WindowsLauncher, LibraryMissingUnloadableOrWithoutTheExport) {
  const LauncherRun missing = run_here({"/tunnelservice", conf_.string()});
  EXPECT_EQ(missing.code, 3u);
  EXPECT_EQ(missing.last_line, "[awg-tunnel] tunnel.dll not found near " + awg_.string());

  write_file(awg_ / "tunnel.dll", "not a library");
  const LauncherRun unloadable = run_here({"/tunnelservice", conf_.string()});
  EXPECT_EQ(unloadable.code, 4u);
  EXPECT_EQ(unloadable.last_line,
            "[awg-tunnel] failed to load " + (awg_ / "tunnel.dll").string() + ": LoadLibraryExW failed");

  fs::copy_file(*platform::executable_dir() / "fixtures" / "no_export.dll", awg_ / "tunnel.dll",
                fs::copy_options::overwrite_existing);
  const LauncherRun no_export = run_here({"/tunnelservice", conf_.string()});
  EXPECT_EQ(no_export.code, 5u);
  EXPECT_EQ(no_export.last_line, "[awg-tunnel] WireGuardTunnelService not exported: GetProcAddress failed");
}

// A library beside the launcher that is a link leading out of the installation is not the
// installation's: it is never loaded. The test script makes the link as a Unix link, which Wine
// shows as a plain file (and MinGW's canonical form does not resolve).
TEST_F(WindowsLauncher, ALibraryLinkedFromOutsideTheInstallationIsNotLoaded) {
  const fs::path links = *platform::executable_dir() / "fixtures" / "links";
  if (!fs::exists(links / "outside" / "tunnel.dll")) GTEST_SKIP() << "no link fixture at " << links.string();
  const fs::path awg = links / "install" / "vendor" / "awg";
  fs::copy_file(bin_dir() / "vendor" / "awg" / "tessaline-awg-tunnel.exe", awg / "tessaline-awg-tunnel.exe",
                fs::copy_options::overwrite_existing);
  // Loaded, the library would refuse this configuration (exit code 6).
  write_file(conf_, "[Interface]\nPrivateKey = launcherTestKey=\n");
  const LauncherRun linked = run(awg / "tessaline-awg-tunnel.exe", {"/tunnelservice", conf_.string()});
  std::error_code ec;
  fs::remove(awg / "tessaline-awg-tunnel.exe", ec);
  EXPECT_EQ(linked.code, 3u);
  EXPECT_EQ(linked.last_line, "[awg-tunnel] tunnel.dll not found near " + awg.string());
}

// The service may be taking its folder while a tunnel starts: the launcher makes nothing there,
// and writes its log through no name planted there (here: a second name of a read-only file
// outside, and of a writable one); it runs without a log then. What Wine cannot show: a folder
// made by another user (every file there is owned by the process's user) and a reparse point.
TEST_F(WindowsLauncher, WritesNoLogOutsideTheServicesFolderNorThroughAPlantedName) {
  const fs::path outside = root_ / "outside.txt";
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);  // and of its second name
    fs::remove(log_path());
    write_file(outside, "not ours\n");
    if (read_only) ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY);
    const std::wstring access = access_list(outside);
    const DWORD attributes = ::GetFileAttributesW(outside.c_str());
    ASSERT_TRUE(::CreateHardLinkW(log_path().c_str(), outside.c_str(), nullptr));

    EXPECT_EQ(run_here({"/TunnelService", conf_.string()}).code, 2u);
    EXPECT_EQ(read_file(outside), "not ours\n");
    EXPECT_EQ(access_list(outside), access);
    EXPECT_EQ(::GetFileAttributesW(outside.c_str()), attributes);
  }
  ::SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);

  fs::remove_all(root_ / "data");
  EXPECT_EQ(run_here({"/TunnelService", conf_.string()}).code, 2u);
  EXPECT_FALSE(fs::exists(root_ / "data"));

  // A folder where the log should be is not written into either.
  fs::create_directories(log_path());
  EXPECT_EQ(run_here({"/TunnelService", conf_.string()}).code, 2u);
  EXPECT_TRUE(fs::is_empty(log_path()));
}

// The installation's launcher run by the service manager: the library refuses a configuration
// without a peer and reports the service stopped; the launcher's last line (before exit code 6)
// says so.
TEST_F(WindowsLauncher, RefusedConfigurationStopsTheServiceWithOkFalse) {
  write_file(conf_, "[Interface]\nPrivateKey = launcherTestKey=\n");
  const std::string name = "TessalineTestRefused$" + std::to_string(::GetCurrentProcessId());
  const fs::path launcher = bin_dir() / "vendor" / "awg" / "tessaline-awg-tunnel.exe";
  const auto candidates = service_program_data_candidates();
  make_service_data_folders();
  std::vector<std::size_t> offsets;
  for (const auto& folder : candidates) offsets.push_back(read_file(folder / "Tessaline" / "awg-tunnel.log").size());
  {
    auto manager = platform::ServiceManager::open(platform::kManagerConnect | platform::kManagerCreateService);
    ASSERT_TRUE(manager.has_value());
    const std::vector<std::string> command{launcher.string(), "/tunnelservice", conf_.string()};
    auto service = manager->create_service({name, name, join_command_line(command)},
                                           platform::kServiceStart | platform::kServiceDelete);
    ASSERT_TRUE(service.has_value());
    EXPECT_TRUE(service->start().has_value());
    (void)service->remove();  // goes once its process has ended
  }
  // The run's lines in the services' log, from its "conf=" line on.
  std::string run_log;
  EXPECT_TRUE(wait_for([&] {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string log = read_file(candidates[i] / "Tessaline" / "awg-tunnel.log");
      const auto at = log.find("[awg-tunnel] conf=" + conf_.string(), std::min(offsets[i], log.size()));
      if (at != std::string::npos) run_log = log.substr(at);
    }
    return run_log.find("returned ok=") != std::string::npos;
  }));
  EXPECT_TRUE(run_log.ends_with("tunnel: bad configuration: no [Peer] section\n"
                                "[awg-tunnel] WireGuardTunnelService returned ok=false\n"))
      << run_log;
  EXPECT_TRUE(wait_for([&] { return !service_exists(name); }));
}

}  // namespace
}  // namespace tessaline::e2e
