/*
 * Runs a userspace WireGuard tunnel on Linux from a configuration text. run_live_tunnel parses the
 * text, picks the interface name and may enter a named network namespace. A Tunnel then starts
 * wireguard-go, adds addresses, the MTU, endpoint host routes and routes with `ip`, and loads keys
 * with `wg setconf`. The process then polls every 100 ms until should_stop is true or wireguard-go
 * exits. Tunnel owns the child's pid and the endpoint routes it added, and its destructor calls
 * take_down, so any early return ends the child.
 */
#include "live_tunnel.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "system_tool.hpp"

namespace tessaline::standins::live {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// wireguard-go keeps its control socket here, one folder for every namespace.
const fs::path kSocketDir = "/var/run/wireguard";

// A non-blocking reap: true only when this call collects the child's exit. Callers clear the pid
// after a true, since a later waitpid on it would fail.
bool has_ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Sends SIGTERM and polls every 20 ms for up to 3 seconds. It then sends SIGKILL and waits without
// a timeout, so no zombie is left.
void end_process(pid_t pid) {
  if (pid <= 0 || has_ended(pid)) return;
  kill(pid, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    if (has_ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// One `ip` call; the error names the step, and `ip`'s own text (addresses and routes only).
std::expected<void, std::string> ip(const std::vector<std::string>& args, std::string_view step) {
  const auto ran = run_tool("ip", args);
  if (!ran) return std::unexpected(std::string(step) + ": " + ran.error());
  if (!ran->ok()) return std::unexpected(std::string(step) + ": " + first_error_line(*ran));
  return {};
}

// A wireguard-go that was killed leaves its control socket behind, which the new one's start
// would be taken for: a socket nobody answers on goes first.
void remove_stale_socket(const fs::path& socket) {
  std::error_code ec;
  if (!fs::exists(socket, ec)) return;
  // A successful connect means a running wireguard-go still owns the socket, so it is kept. Any
  // failed connect removes the file.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!answered) fs::remove(socket, ec);
}

// Any colon counts as IPv6, so this works on bare host literals as well as on prefixes.
std::string family(std::string_view prefix) { return is_ipv6_prefix(prefix) ? "-6" : "-4"; }

// "via <gw> dev <dev>" of the route the namespace takes to the host now.
std::optional<std::vector<std::string>> current_path_to(const std::string& host) {
  const auto ran = run_tool("ip", {family(host), "-o", "route", "get", host});
  if (!ran || !ran->ok()) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  for (char c : ran->out) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  std::vector<std::string> path;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "via" || words[i] == "dev") path.insert(path.end(), {words[i], words[i + 1]});
  }
  if (path.empty()) return std::nullopt;
  return path;
}

class Tunnel {
 public:
  Tunnel(std::string interface, const LiveConf& conf, TunnelFlavor flavor)
      : interface_(std::move(interface)), conf_(conf), flavor_(flavor) {}
  ~Tunnel() { take_down(); }

  std::expected<void, std::string> bring_up() {
    // Interface wg0 uses /var/run/wireguard/wg0.sock.
    const fs::path socket = kSocketDir / (interface_ + ".sock");
    remove_stale_socket(socket);
    // -f keeps wireguard-go in the foreground, so pid_ is the process that has_ended can reap.
    const auto started = start_tool("wireguard-go", {"-f", interface_});
    if (!started) return std::unexpected("wireguard-go: " + started.error());
    pid_ = *started;
    const auto until = Clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms, for up to 10 seconds, until the socket appears. On a timeout pid_ is
    // kept, so the destructor still ends the child.
    while (!fs::exists(socket)) {
      if (has_ended(pid_)) {
        pid_ = -1;
        return std::unexpected("wireguard-go ended before its interface came up");
      }
      if (Clock::now() > until) return std::unexpected("wireguard-go's interface did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& address : conf_.addresses) {
      // Any failing step returns at once, and the destructor then removes endpoint routes added so
      // far and stops wireguard-go.
      if (auto r = ip({family(address), "address", "add", address, "dev", interface_}, "address " + address); !r) return r;
    }
    if (auto r = ip({"link", "set", "dev", interface_, "mtu", std::to_string(conf_.mtu), "up"}, "link up"); !r) return r;
    // The Windows tunnel binds its socket to the default interface, so its own endpoint never
    // enters the tunnel; a host route along today's path does the same here. An AmneziaWG tunnel
    // has no such binding: the tunnel service adds its host routes itself.
    if (flavor_ == TunnelFlavor::Standard) {
      for (const auto& host : conf_.endpoint_hosts) {
        const auto path = current_path_to(host);
        // A host with no route found is skipped rather than failing the start.
        if (!path) continue;
        const std::string prefix = host + (is_ipv6_prefix(host) ? "/128" : "/32");
        // replace rather than add, so an existing host route is overwritten instead of making `ip`
        // fail.
        std::vector<std::string> args{family(host), "route", "replace", prefix};
        args.insert(args.end(), path->begin(), path->end());
        if (auto r = ip(args, "endpoint route " + prefix); !r) return r;
        // Kept whole so take_down can delete the same route by putting "del" where "replace" sits
        // at index 2.
        endpoint_routes_.push_back(args);
      }
    }
    for (const auto& route : conf_.routes) {
      if (auto r = ip({family(route), "route", "add", route, "dev", interface_}, "route " + route); !r) return r;
    }
    // Keys and peers come last, so the first handshake finds the routes in place. They go
    // through a pipe: never a file, never an argument.
    const auto set = run_tool("wg", {"setconf", interface_, "/dev/stdin"}, conf_.setconf);
    if (!set) return std::unexpected("wg setconf: " + set.error());
    // Only the exit code is reported, not wg's output.
    if (!set->ok()) return std::unexpected("wg setconf failed with exit " + std::to_string(set->exit_code));
    return {};
  }

  // Polled by run_live_tunnel. It clears pid_ so take_down does not signal a process that was
  // already reaped.
  bool wireguard_ended() {
    if (pid_ > 0 && has_ended(pid_)) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // The interface, its addresses and routes go with wireguard-go; the endpoint routes are ours.
  void take_down() {
    // Each entry is copied before "del" is written into it. Failures are ignored, so teardown
    // always reaches end_process.
    for (auto args : endpoint_routes_) {
      args[2] = "del";
      (void)run_tool("ip", args);
    }
    endpoint_routes_.clear();
    end_process(pid_);
    pid_ = -1;
  }

 private:
  std::string interface_;
  LiveConf conf_;
  TunnelFlavor flavor_;
  pid_t pid_ = -1;
  std::vector<std::vector<std::string>> endpoint_routes_;
};

}  // namespace

std::expected<std::string, std::string> interface_name(const LiveTunnelSettings& settings) {
  // An explicit interface wins. Otherwise the tunnel name is used, and it must meet the same
  // rules.
  const std::string name = settings.interface.empty() ? settings.tunnel_name : settings.interface;
  if (!is_valid_interface_name(name)) return std::unexpected("\"" + name + "\" is not a valid interface name");
  return name;
}

std::expected<void, std::string> enter_netns(std::string_view name) {
  if (name.empty()) return {};
  // Refuses names that would leave /run/netns or end early at a NUL.
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected("invalid network namespace name");
  }
  const fs::path path = fs::path("/run/netns") / std::string(name);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("network namespace " + std::string(name) + ": " + std::strerror(errno));
  // setns switches the calling thread's network namespace.
  const int entered = setns(fd, CLONE_NEWNET);
  // errno is saved before close can overwrite it.
  const int err = errno;
  close(fd);
  if (entered != 0) return std::unexpected("enter network namespace " + std::string(name) + ": " + std::strerror(err));
  return {};
}

int run_live_tunnel(const LiveTunnelSettings& settings, std::string_view conf_text,
                    const std::function<bool()>& should_stop) {
  const auto conf = parse_live_conf(conf_text, settings.flavor);
  if (!conf) {
    std::cerr << "tunnel configuration: " << conf.error() << "\n";
    return 1;
  }
  const auto interface = interface_name(settings);
  if (!interface) {
    std::cerr << "tunnel: " << interface.error() << "\n";
    return 1;
  }
  if (auto entered = enter_netns(settings.netns); !entered) {
    std::cerr << "tunnel: " << entered.error() << "\n";
    return 1;
  }
  // From here on the destructor tears the tunnel down on every return.
  Tunnel tunnel(*interface, *conf, settings.flavor);
  if (auto up = tunnel.bring_up(); !up) {
    std::cerr << "tunnel " << *interface << ": " << up.error() << "\n";
    return 1;
  }
  std::cerr << "tunnel " << *interface << " is up\n";
  // A stop request is seen only between the 100 ms sleeps.
  while (!should_stop()) {
    if (tunnel.wireguard_ended()) {
      std::cerr << "tunnel " << *interface << ": wireguard-go ended\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  tunnel.take_down();
  std::cerr << "tunnel " << *interface << " is down\n";
  return 0;
}

int show_live_dump(const LiveTunnelSettings& settings) {
  const auto interface = interface_name(settings);
  if (!interface) {
    std::cerr << "Unable to access interface: " << interface.error() << "\n";
    return 1;
  }
  const auto ran = run_tool_passthrough("wg", {"show", *interface, "dump"});
  if (!ran) {
    std::cerr << ran.error() << "\n";
    return 1;
  }
  // The exit code of `wg` becomes this command's exit code.
  return *ran;
}

}  // namespace tessaline::standins::live
