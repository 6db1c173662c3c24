// An AmneziaWG tunnel under Wine: tessaline-tunneld.exe registers the tunnel's own service,
// whose command line runs the launcher with "/tunnelservice" and the configuration file; the
// launcher, started by the service manager, loads the stand-in tunnel.dll, which carries the
// service; a disconnect stops and deletes the service.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "e2e_support.hpp"
#include "tessaline/common/service_names.hpp"
#include "tessaline/common/windows_command_line.hpp"
#include "tessaline/platform/process.hpp"

namespace tessaline::e2e {
namespace {

std::string amnezia_conf() {
  return "[Interface]\nPrivateKey = aE2eTestPrivateKeyNeverToBeLoggedAAAAAAAAA=\nAddress = 10.9.0.2/32\n"
         "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n"
         "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.9:51820\nAllowedIPs = 0.0.0.0/0\n";
}

// The launcher's log lines that belong to this tunnel's run (the log is the machine's, shared by
// every run).
std::string launcher_log_from(const fs::path& log, std::size_t offset) {
  const std::string text = read_file(log);
  return offset < text.size() ? text.substr(offset) : std::string();
}

// The last lines of a log, for a failure's message.
std::string log_tail(const fs::path& log, std::size_t lines = 20) {
  const std::string text = read_file(log);
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen <= lines;) {
    if (text[--at] == '\n') ++seen;
  }
  return text.substr(at);
}

TEST(WindowsTunneld, AmneziaConnectRunsTheLauncherAsAServiceAndDisconnectRemovesIt) {
  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const fs::path data = own_data_folder("awg");
  const std::string pipe = own_pipe("awg");
  // The launcher and the tunnel library run in the service's process, with the system's
  // environment: their files are found under the services' ProgramData once the service runs.
  const auto candidates = service_program_data_candidates();
  make_service_data_folders();
  std::vector<std::size_t> log_offsets;
  for (const auto& folder : candidates) log_offsets.push_back(read_file(folder / "Tessaline" / "awg-tunnel.log").size());
  std::optional<std::size_t> service_folder;

  const std::string tunnel = "awg" + suffix;
  const std::string service_name = amnezia_service_name(tunnel);
  const fs::path conf_path = data / "Tessaline" / "tunnels" / (tunnel + ".conf");

  asio::io_context io;
  auto tunneld = start_tunneld(io);
  ASSERT_TRUE(tunneld.has_value()) << tunneld.error().message;

  std::string failed, disconnected;
  Session session(io);  // out here, so a failure can tell what it read
  std::optional<platform::ServiceConfig> config;
  bool running = false;
  std::optional<platform::ProcessOutput> dump;
  // Well inside the program's own limit, so a silent service fails here with its log.
  asio::steady_timer limit(io, kPatience * 2);
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  // Built out here: GCC 12 mishandles a request built in the call inside a coroutine.
  const protocol::Request connect =
      protocol::request::Connect{{protocol::Flavor::Amnezia, tunnel, amnezia_conf(), std::nullopt}};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (!co_await session.open(pipe)) co_return;
    co_await session.send(1, connect);
    // Wine's service manager does not implement the service SID setting (error 124), so the
    // install stops at that step: the service is registered with its full settings but not
    // started, and the connect fails. On Windows the install starts the service itself.
    failed = co_await session.read_until_line_with(R"("state":"failed")");
    if (failed.empty()) co_return;

    if (auto service = open_service(service_name, platform::kServiceQueryConfig | platform::kServiceStart)) {
      config = service->query_config().value_or(platform::ServiceConfig{});
      // The step Wine's SID-type gap cut short: start the service as the install would have.
      (void)service->start();
    }
    running = wait_for([&] { return service_state(service_name) == platform::ServiceState::Running; });
    wait_for([&] {
      for (std::size_t i = 0; i < candidates.size() && !service_folder; ++i) {
        if (fs::exists(candidates[i] / "Tessaline-standins" / "awg-tunnels" / (tunnel + ".pid"))) service_folder = i;
      }
      return service_folder.has_value();
    });
    if (service_folder) {
      // awg.exe reads the records where the library keeps them.
      set_env(L"TESSALINE_STANDIN_DIR", candidates[*service_folder] / "Tessaline-standins");
      platform::ProcessSpec awg;
      awg.program = bin_dir() / "vendor" / "awg" / "awg.exe";
      awg.args = {"show", tunnel, "dump"};
      awg.output = platform::ChildOutput::Capture;
      if (auto shown = co_await platform::run_process(awg)) dump = std::move(*shown);
    }

    co_await session.send(2, protocol::request::Disconnect{});
    disconnected = co_await session.read_until_line_with(R"("state":"disconnected")");
    limit.cancel();
  }, asio::detached);
  io.run();
  tunneld->kill();

  ASSERT_FALSE(failed.empty()) << "the service reported no failed connect; its log ends with:\n"
                               << log_tail(data / "Tessaline" / "tunneld.log") << "read from the pipe:\n" << session.seen();
  EXPECT_NE(failed.find(R"("active":")" + tunnel + "\""), std::string::npos) << failed;
  EXPECT_NE(read_file(data / "Tessaline" / "tunneld.log").find("set service SID type: IO error in winapi call"),
            std::string::npos);
  // The registration: the launcher of the installation's vendor folder on the tunnel's file.
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->display_name, "Tessaline AmneziaWG: " + tunnel);
  EXPECT_EQ(config->start_type, platform::ServiceStartType::Demand);
  const auto args = split_command_line(config->command_line);
  ASSERT_EQ(args.size(), 3u) << config->command_line;
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(args[0], bin_dir() / "vendor" / "awg" / "tessaline-awg-tunnel.exe", ec))
      << config->command_line;
  EXPECT_EQ(args[1], "/tunnelservice");
  EXPECT_EQ(args[2], conf_path.string());

  // Started by the service manager, the launcher loaded the library, whose call reported the
  // service running; awg.exe then shows the tunnel.
  EXPECT_TRUE(running);
  ASSERT_TRUE(service_folder.has_value());
  const fs::path launcher_log = candidates[*service_folder] / "Tessaline" / "awg-tunnel.log";
  const std::size_t log_offset = log_offsets[*service_folder];
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(dump->status.code, 0u) << dump->err;
  EXPECT_NE(dump->out.find("\t203.0.113.9:51820\t"), std::string::npos);
  // The disconnect stopped the service (the library's call returned success) and deleted it.
  EXPECT_FALSE(disconnected.empty());
  EXPECT_TRUE(wait_for([&] { return !service_exists(service_name); }));
  std::string log;
  EXPECT_TRUE(wait_for([&] {
    log = launcher_log_from(launcher_log, log_offset);
    return log.find("WireGuardTunnelService returned") != std::string::npos;
  }));
  // The launcher read the file the tunnel service wrote: the default route as its two halves.
  const std::string written = read_file(conf_path);
  EXPECT_NE(written.find("AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n"), std::string::npos) << written;
  const std::string conf_line =
      "[awg-tunnel] conf=" + conf_path.string() + " name=" + tunnel + " bytes=" + std::to_string(written.size()) + "\n";
  EXPECT_NE(log.find(conf_line), std::string::npos) << log;
  EXPECT_NE(log.find("\\vendor\\awg\\tunnel.dll\n[awg-tunnel] calling WireGuardTunnelService\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("tunnel: " + tunnel + " up\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tunnel: " + tunnel + " down\n[awg-tunnel] WireGuardTunnelService returned ok=true\n"),
            std::string::npos)
      << log;

  fs::remove_all(data, ec);
  fs::remove(candidates[*service_folder] / "Tessaline-standins" / "awg-tunnels" / (tunnel + ".conf"), ec);
}

}  // namespace
}  // namespace tessaline::e2e
