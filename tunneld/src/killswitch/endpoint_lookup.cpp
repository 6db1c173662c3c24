#include "killswitch/endpoint_lookup.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/waker.hpp"
#include "net/address_text.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

// Shared with the look-up's thread, which may outlive the waiting task and its executor: the
// thread only ever reaches the task's waker under the lock, and only while the task still waits.
struct Lookup {
  std::mutex mutex;
  std::vector<asio::ip::address> found;
  Waker* waiter = nullptr;
};

// Unhooks the waker when the waiting task ends, however it ends.
struct Unhook {
  Lookup& lookup;
  ~Unhook() {
    std::lock_guard lock(lookup.mutex);
    lookup.waiter = nullptr;
  }
};

std::vector<asio::ip::address> system_lookup(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code error;
  const auto results = resolver.resolve(host, "0", error);
  std::vector<asio::ip::address> found;
  if (error) return found;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
  }
  return found;
}

// Built outside the coroutine: GCC 12 mishandles capturing lambdas inside coroutines.
bool start_lookup(std::shared_ptr<Lookup> lookup, std::string host) {
  try {
    std::thread([lookup, host] {
      auto found = system_lookup(host);
      std::lock_guard lock(lookup->mutex);
      lookup->found = std::move(found);
      if (lookup->waiter) lookup->waiter->notify();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

asio::awaitable<std::vector<asio::ip::address>> resolve_endpoint_addresses(std::string host) {
  if (const auto v4 = net::parse_dotted_ipv4(host)) co_return std::vector<asio::ip::address>{*v4};
  if (net::is_ipv6_literal(host)) co_return std::vector<asio::ip::address>{asio::ip::make_address_v6(host)};
  auto lookup = std::make_shared<Lookup>();
  Waker done(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(lookup->mutex);
    lookup->waiter = &done;
  }
  Unhook unhook{*lookup};
  if (!start_lookup(lookup, host)) co_return std::vector<asio::ip::address>{};
  co_await done.wait();
  std::lock_guard lock(lookup->mutex);
  co_return lookup->found;
}

}  // namespace tessaline::tunneld::killswitch
