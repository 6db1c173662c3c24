#pragma once
// Forcing a connected tunnel's DNS servers for all names: the adapter's static servers (netsh)
// and one name-resolution policy rule per tunnel (PowerShell's DnsClient cmdlets).

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tessaline/common/error.hpp"
#include "tools/outside_tool.hpp"

namespace tessaline::tunneld::dns {

struct DnsOptions {
  tools::ToolOptions tools;
  std::chrono::milliseconds adapter_poll{200};
  int adapter_tries = 15;
};

// Says whether the tunnel the DNS step serves is still the active one.
using StillActive = std::function<bool()>;

// Reads the tunnel's configuration file and forces its DNS servers. Stops, without adding the
// rule, once the tunnel is no longer the active one. Fails only when the file cannot be read.
asio::awaitable<Result<void>> apply_dns(std::string name, StillActive still_active, DnsOptions options = {});

// Waits until "netsh interface show interface" finds the adapter (15 tries, 200 ms apart).
asio::awaitable<Result<void>> wait_for_adapter(const std::string& name, const StillActive& still_active,
                                               const DnsOptions& options);
// The adapter's static DNS servers, per address family.
asio::awaitable<Result<void>> apply_adapter_dns(const std::string& name, const std::vector<std::string>& servers,
                                                const StillActive& still_active, const DnsOptions& options);
// Replaces the tunnel's name-resolution rule by one that sends every name to the servers.
asio::awaitable<Result<void>> install_nrpt_rule(const std::string& name, const std::vector<std::string>& servers,
                                                const tools::ToolOptions& options);
// Removes the tunnel's rule: an error when PowerShell cannot run, runs past its limit or fails.
asio::awaitable<Result<void>> remove_nrpt_rule(const std::string& name, const tools::ToolOptions& options);
// Removes every rule an earlier run left behind; outcome ignored.
asio::awaitable<void> clear_nrpt_rules(tools::ToolOptions options = {});

}  // namespace tessaline::tunneld::dns
