// The engine's outside work done by the real tunnel modules.
#include "dns/dns.hpp"
#include "engine/system/service_engine.hpp"
#include "blocking_pool.hpp"
#include "killswitch/endpoint_lookup.hpp"
#include "killswitch/killswitch.hpp"
#include "killswitch/machine_dns.hpp"
#include "routes/routes.hpp"
#include "wg/peer_stats.hpp"
#include "wg/tunnel_files.hpp"
#include "wg/tunnel_service.hpp"

namespace tessaline::tunneld {
namespace {

// Built outside the coroutine: GCC 12 mishandles capturing lambdas inside coroutines.
std::function<Result<void>()> check_service_down(std::shared_ptr<bool> down, std::string name, protocol::Flavor flavor) {
  // The lambda owns copies of the name and flavor and shares the flag with its caller, which reads
  // the flag once run_blocking has finished.
  return [down, name, flavor] {
    *down = wg::tunnel_service_down(name, flavor);
    // Always success: the check's answer travels in the flag, so a failed Result here comes from
    // run_blocking, not from the check.
    return Result<void>{};
  };
}

// Each method hands its arguments on to the matching wg, routes, dns or killswitch call and
// returns its result unchanged; only the service check and the kill switch add anything of their
// own.
class SystemTunnelOps final : public TunnelOps {
 public:
  asio::awaitable<Result<void>> install_tunnel(std::string name, protocol::Flavor flavor, std::string conf) override {
    co_return co_await wg::install_tunnel(std::move(name), flavor, std::move(conf));
  }
  asio::awaitable<Result<void>> uninstall_tunnel(std::string name, protocol::Flavor flavor) override {
    co_return co_await wg::uninstall_tunnel(std::move(name), flavor);
  }
  asio::awaitable<std::optional<wg::PeerStats>> peer_dump(std::string name, protocol::Flavor flavor) override {
    co_return co_await wg::peer_dump(std::move(name), flavor);
  }
  asio::awaitable<bool> tunnel_service_down(std::string name, protocol::Flavor flavor) override {
    auto down = std::make_shared<bool>(false);
    // A failed run_blocking gives false, which keeps the interface's rule that a failed query
    // never counts as down.
    if (!co_await run_blocking(check_service_down(down, std::move(name), flavor))) co_return false;
    co_return *down;
  }
  Result<std::string> read_tunnel_conf(std::string name) override { return wg::read_tunnel_conf(name); }
  asio::awaitable<std::optional<Ipv4>> resolve_ipv4(std::string host) override {
    co_return co_await routes::resolve_ipv4(std::move(host));
  }
  asio::awaitable<routes::HostRouteResult> add_endpoint_route(Ipv4 address) override {
    co_return co_await routes::add_endpoint_route(address);
  }
  asio::awaitable<void> remove_endpoint_route(routes::HostRoute route) override {
    co_await routes::remove_endpoint_route(route);
  }
  asio::awaitable<void> remove_leftover_routes() override { co_await routes::remove_leftover_routes(); }
  asio::awaitable<Result<void>> apply_dns(std::string name, std::function<bool()> still_active) override {
    co_return co_await dns::apply_dns(std::move(name), std::move(still_active));
  }
  asio::awaitable<void> clear_nrpt_rules() override { co_await dns::clear_nrpt_rules(); }
  asio::awaitable<Result<void>> remove_dns_rule(std::string name) override {
    // A named value: GCC 12 destroys a temporary inside a co_await expression twice.
    const tools::ToolOptions options{};
    // The rule is removed with default tool options.
    co_return co_await dns::remove_nrpt_rule(name, options);
  }
  asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint(std::string host) override {
    co_return co_await killswitch::resolve_endpoint_addresses(std::move(host));
  }
  asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers() override {
    // Handed on without a frame of its own: GCC 12 warns of freeing one that holds this result.
    return killswitch::machine_dns_servers();
  }
  // kill_switch_ is the one piece of state here, so enabling and disabling always act on the same
  // rule object for the life of these ops.
  asio::awaitable<Result<void>> enable_kill_switch(killswitch::Opening opening) override {
    co_return co_await kill_switch_.enable(std::move(opening));
  }
  asio::awaitable<Result<void>> disable_kill_switch() override { co_return co_await kill_switch_.disable(); }

 private:
  // Only the kill switch's owner calls it, one step at a time.
  killswitch::KillSwitchRule kill_switch_;
};

}  // namespace

// Each call makes new ops with a kill-switch rule of their own.
std::shared_ptr<TunnelOps> make_system_tunnel_ops() { return std::make_shared<SystemTunnelOps>(); }

}  // namespace tessaline::tunneld
