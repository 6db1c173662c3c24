#pragma once
// The real-tunnel tests' world: the namespace network of live_net.sh, WireGuard peers in its
// server namespace and the real tessaline-tunneld inside its client namespace, reached over a
// socket path (an abstract socket belongs to the namespace it was bound in).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system_tool.hpp"
#include "../support/service_under_test.hpp"

namespace tessaline::live_tests {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::LineClient;
using e2e::read_file;

inline const fs::path kNetScript = TESSALINE_LIVE_NET_SCRIPT;

// Why real tunnels cannot run here, or empty when they can.
inline std::string live_unavailable_reason() {
  const auto ran = standins::live::run_program(kNetScript, {"check"});
  if (!ran) return ran.error();
  if (ran->ok()) return "";
  return ran->out.empty() ? ran->err : ran->out;
}

#define TESSALINE_SKIP_WITHOUT_LIVE_TUNNELS()                                           \
  do {                                                                                  \
    if (const auto reason = ::tessaline::live_tests::live_unavailable_reason(); !reason.empty()) \
      GTEST_SKIP() << "real tunnels cannot run here: " << reason;                       \
  } while (0)

// Polls the condition every 20 ms up to the limit.
template <class Pred>
bool wait_for(Pred condition, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline standins::live::ToolResult run(const std::string& tool, const std::vector<std::string>& args,
                                      std::string_view input = {}) {
  auto ran = standins::live::run_tool(tool, args, input);
  return ran ? *ran : standins::live::ToolResult{-1, "", ran.error()};
}

// The network of one test: built in the constructor, removed in the destructor.
class LiveNetwork {
 public:
  explicit LiveNetwork(const std::string& tag) {
    // Short: the service's socket path lives in it (at most 107 bytes).
    static int count = 0;
    dir = fs::temp_directory_path() /
          ("tessaline-live-" + tag + std::to_string(::getpid()) + "-" + std::to_string(++count));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto ran = standins::live::run_program(kNetScript, {"up", dir.string(), std::to_string(::getpid())});
    if (!ran || !ran->ok()) {
      error = ran ? ran->err : ran.error();
      return;
    }
    std::istringstream in(read_file(dir / "net.env"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~LiveNetwork() {
    (void)standins::live::run_program(kNetScript, {"down", dir.string()});
    fs::remove_all(dir);
  }
  LiveNetwork(const LiveNetwork&) = delete;
  LiveNetwork& operator=(const LiveNetwork&) = delete;

  bool ok() const { return error.empty() && !env.empty(); }
  std::string suffix() const { return env.at("SUFFIX"); }
  std::string server_ns() const { return env.at("NS_SERVER"); }
  std::string client_ns() const { return env.at("NS_CLIENT"); }
  std::string server_addr() const { return env.at("SERVER_ADDR"); }
  // The peers' address: not the client's gateway.
  std::string peer_addr() const { return env.at("PEER_ADDR"); }
  std::string client_tunnel_if() const { return env.at("CLIENT_TUNNEL_IF"); }
  fs::path resolver_file() const { return fs::path("/etc/netns") / client_ns() / "resolv.conf"; }

  // A peer named tp<suffix><index> in the server namespace; `setconf` is `wg setconf` text.
  std::string start_peer(int index, int port, const std::string& address, const std::string& setconf) {
    const std::string name = "tp" + suffix() + std::to_string(index);
    const auto ran = standins::live::run_program(kNetScript, {"peer", dir.string(), name, std::to_string(port), address},
                                                 setconf);
    if (!ran || !ran->ok()) {
      error = ran ? ran->err : ran.error();
      return "";
    }
    return name;
  }
  void stop_peer(const std::string& name) { (void)standins::live::run_program(kNetScript, {"peer-stop", dir.string(), name}); }

  // A command inside the client namespace.
  standins::live::ToolResult in_client(const std::vector<std::string>& command) const {
    std::vector<std::string> args{"netns", "exec", client_ns()};
    args.insert(args.end(), command.begin(), command.end());
    return run("ip", args);
  }
  bool ping_from_client(const std::string& address) const {
    return in_client({"ping", "-c", "1", "-W", "2", address}).ok();
  }
  bool client_has_link(const std::string& name) const { return run("ip", {"-n", client_ns(), "link", "show", "dev", name}).ok(); }
  std::string client_routes(const std::string& family = "-4") const {
    return run("ip", {family, "-n", client_ns(), "route", "show"}).out;
  }

  fs::path dir;
  std::map<std::string, std::string> env;
  std::string error;
};

// The real tunnel service inside the client namespace with the stand-in tools in live mode.
class LiveTunneld : public e2e::ServiceUnderTest {
 public:
  LiveTunneld(const LiveNetwork& net, const fs::path& program, const std::string& extra_env = "")
      : ServiceUnderTest(net.dir / "tunneld", (net.dir / "tunnel.sock").string(),
                         in_namespace(net.client_ns(), program), extra_env) {
    fs::create_directories(root / "standin");
    scenario("mode=live\nnetns=" + net.client_ns() + "\ninterface=" + net.client_tunnel_if() + "\n");
    start();
  }

  ~LiveTunneld() {
    // A termination signal takes the tunnel down first; a kill follows only a hang.
    if (pid > 0) (void)end_with(SIGTERM, std::chrono::seconds(15));
    if (pid > 0) (void)end_with(SIGKILL, std::chrono::seconds(5));
    // The stand-in services end once their records are gone.
    fs::remove_all(root / "services");
  }

  std::string services_output() const {
    std::string all;
    std::error_code ec;
    if (!fs::exists(root / "services")) return all;
    for (const auto& entry : fs::directory_iterator(root / "services", ec)) all += read_file(entry.path() / "output.log");
    return all;
  }

 private:
  static std::vector<std::string> in_namespace(const std::string& ns, const fs::path& program) {
    const auto ip = standins::live::system_tool("ip");
    return {ip ? ip->string() : "/usr/sbin/ip", "netns", "exec", ns, program.string(), "run"};
  }
};

}  // namespace tessaline::live_tests
