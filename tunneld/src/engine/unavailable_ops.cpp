// An engine made without the service's tunnel modules has no outside tools to run.
#include "engine/engine.hpp"

namespace tessaline::tunneld {
namespace {

// Installing, reading a configuration, adding a host route, listing the machine's DNS servers and
// enabling the kill switch fail with one message; removals, apply_dns and disabling succeed
// without doing anything; look-ups come back empty or without a value.
class NoTunnelTools final : public TunnelOps {
 public:
  asio::awaitable<Result<void>> install_tunnel(std::string, protocol::Flavor, std::string) override {
    co_return fail("no tunnel tools in this engine");
  }
  asio::awaitable<Result<void>> uninstall_tunnel(std::string, protocol::Flavor) override { co_return Result<void>{}; }
  asio::awaitable<std::optional<wg::PeerStats>> peer_dump(std::string, protocol::Flavor) override {
    co_return std::nullopt;
  }
  // Never reports a service as down, the same answer the interface gives for a failed query.
  asio::awaitable<bool> tunnel_service_down(std::string, protocol::Flavor) override { co_return false; }
  Result<std::string> read_tunnel_conf(std::string) override { return fail("no tunnel tools in this engine"); }
  asio::awaitable<std::optional<Ipv4>> resolve_ipv4(std::string) override { co_return std::nullopt; }
  asio::awaitable<routes::HostRouteResult> add_endpoint_route(Ipv4) override {
    // A route failure comes in the route module's own error type rather than through fail().
    co_return std::unexpected(routes::HostRouteError{"no tunnel tools in this engine"});
  }
  asio::awaitable<void> remove_endpoint_route(routes::HostRoute) override { co_return; }
  // Succeeds without adding any rule and without asking still_active.
  asio::awaitable<Result<void>> apply_dns(std::string, std::function<bool()>) override { co_return Result<void>{}; }
  asio::awaitable<void> clear_nrpt_rules() override { co_return; }
  asio::awaitable<Result<void>> remove_dns_rule(std::string) override { co_return Result<void>{}; }
  asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint(std::string) override {
    co_return std::vector<asio::ip::address>{};
  }
  asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers() override {
    co_return fail("no tunnel tools in this engine");
  }
  asio::awaitable<Result<void>> enable_kill_switch(killswitch::Opening) override {
    co_return fail("no tunnel tools in this engine");
  }
  // Enabling always fails here, so no rule can be left and success holds.
  asio::awaitable<Result<void>> disable_kill_switch() override { co_return Result<void>{}; }
};

}  // namespace

// The one-argument create always uses these ops with default timings, never those from the
// environment.
Engine Engine::create(const asio::any_io_executor& executor) {
  return create(executor, std::make_shared<NoTunnelTools>(), Timings{});
}

}  // namespace tessaline::tunneld
