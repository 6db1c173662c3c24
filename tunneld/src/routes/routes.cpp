#include "routes/routes.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessaline::tunneld::routes {

asio::awaitable<std::optional<asio::ip::address_v4>> resolve_ipv4(std::string host) {
  asio::error_code ec;
  const auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) co_return literal;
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

// The route commands come with the route tool's stand-in; until then no route is added.
asio::awaitable<Result<void>> add_endpoint_route(asio::ip::address_v4) {
  co_return fail("no IPv4 default gateway to anchor endpoint route");
}

asio::awaitable<void> remove_endpoint_route(asio::ip::address_v4) { co_return; }

}  // namespace tessaline::tunneld::routes
