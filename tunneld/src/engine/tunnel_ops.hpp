#pragma once
// The outside work of the engine: tunnel services, peer statistics, host routes, DNS forcing and
// the kill switch. The service wires the real modules in; tests give a recording double.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "killswitch/block_rules.hpp"
#include "routes/host_route_rules.hpp"
#include "tessaline/common/error.hpp"
#include "tessaline/common/pipe_protocol.hpp"
#include "wg/peer_dump_parser.hpp"

namespace tessaline::tunneld {

using Ipv4 = asio::ip::address_v4;

class TunnelOps {
 public:
  virtual ~TunnelOps() = default;

  virtual asio::awaitable<Result<void>> install_tunnel(std::string name, protocol::Flavor flavor, std::string conf) = 0;
  virtual asio::awaitable<Result<void>> uninstall_tunnel(std::string name, protocol::Flavor flavor) = 0;
  virtual asio::awaitable<std::optional<wg::PeerStats>> peer_dump(std::string name, protocol::Flavor flavor) = 0;
  // True only when the service manager says the tunnel's service is not there or not running
  // (any other answer, a failed query included, is false).
  virtual asio::awaitable<bool> tunnel_service_down(std::string name, protocol::Flavor flavor) = 0;
  // The configuration file written at install time; its error reads "read <path>: <reason>".
  virtual Result<std::string> read_tunnel_conf(std::string name) = 0;

  virtual asio::awaitable<std::optional<Ipv4>> resolve_ipv4(std::string host) = 0;
  virtual asio::awaitable<routes::HostRouteResult> add_endpoint_route(Ipv4 address) = 0;
  virtual asio::awaitable<void> remove_endpoint_route(routes::HostRoute route) = 0;
  // The host routes an earlier run of the service added and left (it was killed).
  virtual asio::awaitable<void> remove_leftover_routes() { co_return; }

  // Stops without adding the name-resolution rule once `still_active` says the tunnel is gone.
  virtual asio::awaitable<Result<void>> apply_dns(std::string name, std::function<bool()> still_active) = 0;
  virtual asio::awaitable<void> clear_nrpt_rules() = 0;
  // Removes the tunnel's name-resolution rule, if there is one; an error when the tool could not
  // run, ran past its limit or failed.
  virtual asio::awaitable<Result<void>> remove_dns_rule(std::string name) = 0;

  // Every address of a tunnel's endpoint host, IPv4 and IPv6 (a literal as written); empty when
  // it cannot be resolved. Ends at once when cancelled.
  virtual asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint(std::string host) = 0;
  // The machine's DNS servers outside the tunnels, asked anew each time.
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers() = 0;
  // The rule blocks everything but what the opening leaves open. A rule in force is replaced
  // without a moment between the old and the new one.
  virtual asio::awaitable<Result<void>> enable_kill_switch(killswitch::Opening opening) = 0;
  // An error when a rule may still be there.
  virtual asio::awaitable<Result<void>> disable_kill_switch() = 0;
};

}  // namespace tessaline::tunneld
