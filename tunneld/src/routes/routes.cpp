#include "routes/routes.hpp"

#include "log/log.hpp"
#include "net/address_text.hpp"
#include "routes/route_record.hpp"

namespace tessaline::tunneld::routes {

namespace {

constexpr std::string_view kHostMask = "255.255.255.255";

// Argument lists are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
std::vector<std::string> print_args() { return {"print", "-4"}; }
std::vector<std::string> delete_args(const HostRoute& route) {
  return {"delete", route.destination.to_string(), "mask", std::string(kHostMask), route.gateway.to_string()};
}
std::vector<std::string> add_args(const HostRoute& route) {
  return {"add", route.destination.to_string(), "mask", std::string(kHostMask), route.gateway.to_string(), "metric",
          std::to_string(kHostRouteMetric)};
}

std::unexpected<HostRouteError> route_error(std::string message) {
  return std::unexpected(HostRouteError{std::move(message), false});
}

std::unexpected<HostRouteError> refusal(const std::string& ip, const std::string& reason) {
  return std::unexpected(HostRouteError{ip + " cannot be routed outside the tunnel: it is " + reason, true});
}

// The error names the entry when the record's name is held by something the service could not take.
void log_record_failed(const Error& error) {
  logging::log_event(logging::Level::Error, logging::kWgTarget, "host route record not updated",
                     {logging::text("error", error.message)});
}

// Runs the removal; the route leaves the record once the tool has run (a route already gone
// makes it fail too).
asio::awaitable<bool> delete_route(const HostRoute& route, const tools::ToolOptions& options) {
  const auto ran = co_await tools::run_tool("route", delete_args(route), platform::ChildOutput::Inherit, options);
  if (!ran) co_return false;
  if (auto forgotten = forget_route(route); !forgotten) log_record_failed(forgotten.error());
  co_return true;
}

void warn_skipped(const std::string& ip, const std::string& reason) {
  logging::log_event(logging::Level::Warn, logging::kWgTarget, "endpoint needs no host route; route step skipped",
                     {logging::display("endpoint_ip", ip), logging::text("reason", reason)});
}

struct Listing {
  std::vector<RouteRow> rows;
  std::optional<asio::ip::address_v4> gateway;
  // The listing could not be had, or its tool failed: it counts as one without routes.
  std::string error;
};

asio::awaitable<Listing> list_routes(const tools::ToolOptions& options) {
  const auto listing = co_await tools::run_tool("route", print_args(), platform::ChildOutput::Capture, options);
  if (!listing) co_return Listing{{}, std::nullopt, listing.error().message};
  const auto gateway = find_default_gateway(listing->out);
  co_return Listing{parse_route_rows(listing->out), gateway ? net::parse_dotted_ipv4(*gateway) : std::nullopt,
                    listing->status.success() ? std::string() : platform::exit_status_text(listing->status)};
}

}  // namespace

asio::awaitable<std::optional<asio::ip::address_v4>> resolve_ipv4(std::string host, net::NameLookups& lookups) {
  if (const auto literal = net::parse_dotted_ipv4(host)) co_return *literal;
  if (net::is_ipv6_literal(host)) co_return net::mapped_ipv4(host);
  for (const auto& address : co_await lookups.resolve(std::move(host))) {
    if (address.is_v4()) co_return address.to_v4();
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<asio::ip::address_v4>> default_gateway(tools::ToolOptions options) {
  co_return (co_await list_routes(options)).gateway;
}

asio::awaitable<HostRouteResult> add_endpoint_route(asio::ip::address_v4 address, tools::ToolOptions options) {
  const std::string ip = address.to_string();
  if (const auto reason = refused_host_route(address)) co_return refusal(ip, *reason);
  if (address.is_loopback()) {
    warn_skipped(ip, "a loopback address");
    co_return HostRouteResult{};
  }
  const auto [rows, gateway, unlisted] = co_await list_routes(options);
  if (const auto reason = needless_host_route(address, rows, gateway)) {
    warn_skipped(ip, *reason);
    co_return HostRouteResult{};
  }
  // Someone else's route: it stays as it is, and is not ours to remove.
  if (has_route_to(address, rows)) {
    logging::log_event(logging::Level::Info, logging::kWgTarget, "endpoint already has a route; left as it is",
                       {logging::display("endpoint_ip", ip)});
    co_return HostRouteResult{};
  }
  if (!gateway) co_return route_error("no IPv4 default gateway to anchor endpoint route");

  const HostRoute route{address, *gateway};
  // Recorded before it is added: a service killed in between leaves a record of a route that is
  // not there, which the next start passes over, never a route that no record names.
  if (auto remembered = remember_route(route); !remembered) log_record_failed(remembered.error());
  logging::log_event(logging::Level::Info, logging::kWgTarget, "adding /32 endpoint exception",
                     {logging::display("endpoint_ip", ip), logging::display("gw", gateway->to_string())});
  const auto added = co_await tools::run_tool("route", add_args(route), platform::ChildOutput::Inherit, options);
  if (!added || !added->status.success()) {
    if (auto forgotten = forget_route(route); !forgotten) log_record_failed(forgotten.error());
  }
  if (!added) co_return route_error("route add: " + added.error().message);
  if (!added->status.success()) co_return route_error("route add exit " + platform::exit_status_text(added->status));
  co_return HostRouteResult{route};
}

asio::awaitable<void> remove_endpoint_route(HostRoute route, tools::ToolOptions options) {
  logging::log_event(logging::Level::Info, logging::kWgTarget, "removing /32 endpoint exception",
                     {logging::display("endpoint_ip", route.destination.to_string()),
                      logging::display("gw", route.gateway.to_string())});
  (void)co_await delete_route(route, options);
}

asio::awaitable<void> remove_leftover_routes(tools::ToolOptions options) {
  remove_record_temporaries();
  const auto recorded = read_route_record();
  if (recorded.empty()) co_return;
  const auto [rows, gateway, unlisted] = co_await list_routes(options);
  if (!unlisted.empty()) {
    // Nothing can be told apart without the table: the record stays for the next start.
    logging::log_event(logging::Level::Warn, logging::kWgTarget, "leftover host routes not removed",
                       {logging::text("error", "route listing: " + unlisted)});
    co_return;
  }
  for (const auto& route : recorded) {
    // The record is only what the service meant to do: what it names is removed only when it is
    // still the route the service adds, and could have been added by it at all.
    if (const auto reason = not_a_leftover(route, rows, gateway)) {
      logging::log_event(logging::Level::Info, logging::kWgTarget, "recorded host route left as it is",
                         {logging::display("endpoint_ip", route.destination.to_string()),
                          logging::display("gw", route.gateway.to_string()), logging::text("reason", *reason)});
      if (auto forgotten = forget_route(route); !forgotten) log_record_failed(forgotten.error());
      continue;
    }
    if (co_await delete_route(route, options)) {
      logging::log_event(logging::Level::Info, logging::kWgTarget, "removed leftover host route",
                         {logging::display("endpoint_ip", route.destination.to_string()),
                          logging::display("gw", route.gateway.to_string())});
    }
  }
}

}  // namespace tessaline::tunneld::routes
