#pragma once
// A real userspace tunnel for the live mode of the tunnel stand-ins: wireguard-go in the
// foreground, configured with `wg setconf` and `ip`, in the network namespace the settings name.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "live_conf.hpp"

namespace tessaline::standins::live {

struct LiveTunnelSettings {
  std::string tunnel_name;
  std::string netns;      // a name under /run/netns; empty: the namespace we run in
  std::string interface;  // empty: the tunnel's name
  TunnelFlavor flavor = TunnelFlavor::Standard;
};

// The interface the tunnel runs on, or an error when it is no valid interface name.
std::expected<std::string, std::string> interface_name(const LiveTunnelSettings& settings);

// Moves this process (and so every tool it starts) into the named network namespace.
std::expected<void, std::string> enter_netns(std::string_view name);

// Brings the tunnel up, then waits until `should_stop` says so (asked every 100 ms) or
// wireguard-go ends, and takes it all down. Returns the process's exit code; errors go to
// standard error without any value of the configuration.
int run_live_tunnel(const LiveTunnelSettings& settings, std::string_view conf_text,
                    const std::function<bool()>& should_stop);

// `wg show <interface> dump` of the real tunnel, printed straight to standard output: its first
// line holds the private key, so it never passes through anything that logs.
int show_live_dump(const LiveTunnelSettings& settings);

}  // namespace tessaline::standins::live
