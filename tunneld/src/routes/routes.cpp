#include "routes/routes.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "net/address_text.hpp"
#include "routes/default_gateway.hpp"

namespace tessaline::tunneld::routes {

namespace {

// Argument lists are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
std::vector<std::string> print_args() { return {"print", "-4", "0.0.0.0"}; }
std::vector<std::string> delete_args(const std::string& ip) { return {"delete", ip}; }
std::vector<std::string> add_args(const std::string& ip, const std::string& gateway) {
  return {"add", ip, "mask", "255.255.255.255", gateway, "metric", "1"};
}

}  // namespace

asio::awaitable<std::optional<asio::ip::address_v4>> resolve_ipv4(std::string host) {
  if (const auto literal = net::parse_dotted_ipv4(host)) co_return *literal;
  // asio runs the look-up on a thread of its own, not on a worker thread.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto [error, results] =
      co_await resolver.async_resolve(host, "0", asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) co_return address.to_v4();
  }
  co_return std::nullopt;
}

namespace {

std::unexpected<HostRouteError> route_error(std::string message) {
  return std::unexpected(HostRouteError{std::move(message), false});
}

// The delete that comes before the add must never reach the machine's own routes.
std::unexpected<HostRouteError> refusal(const std::string& ip, const std::string& reason) {
  return std::unexpected(HostRouteError{ip + " cannot be routed outside the tunnel: it is " + reason, true});
}

}  // namespace

asio::awaitable<HostRouteResult> add_endpoint_route(asio::ip::address_v4 address, tools::ToolOptions options) {
  const std::string ip = address.to_string();
  if (const auto reason = refused_host_route(address)) co_return refusal(ip, *reason);
  // A listing that cannot be had counts as one without a default route.
  const auto listing = co_await tools::run_tool("route", print_args(), platform::ChildOutput::Capture, options);
  const auto gateway = listing ? find_default_gateway(listing->out) : std::nullopt;
  if (!gateway) co_return route_error("no IPv4 default gateway to anchor endpoint route");
  if (const auto reason = refused_host_route(address, net::parse_dotted_ipv4(*gateway))) co_return refusal(ip, *reason);

  // Any earlier route to the address goes first; its outcome does not matter.
  (void)co_await tools::run_tool("route", delete_args(ip), platform::ChildOutput::Inherit, options);
  logging::log_event(logging::Level::Info, logging::kWgTarget, "adding /32 endpoint exception",
                     {logging::display("endpoint_ip", ip), logging::display("gw", *gateway)});
  const auto added = co_await tools::run_tool("route", add_args(ip, *gateway), platform::ChildOutput::Inherit, options);
  if (!added) co_return route_error("route add: " + added.error().message);
  if (!added->status.success()) co_return route_error("route add exit " + platform::exit_status_text(added->status));
  co_return HostRouteResult{};
}

asio::awaitable<void> remove_endpoint_route(asio::ip::address_v4 address, tools::ToolOptions options) {
  const std::string ip = address.to_string();
  logging::log_event(logging::Level::Info, logging::kWgTarget, "removing /32 endpoint exception",
                     {logging::display("endpoint_ip", ip)});
  (void)co_await tools::run_tool("route", delete_args(ip), platform::ChildOutput::Inherit, options);
}

}  // namespace tessaline::tunneld::routes
