#pragma once
// Name look-ups of the service. The system's resolver blocks and cannot be cancelled, so each
// look-up runs on a thread of its own, with a bound on how many run at once: a name that stalls
// holds one thread, never the look-ups of other names. Waits for the same name share one look-up.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaline::tunneld::net {

// Every address the resolver gives for a name, IPv4 and IPv6, in its order; empty when it fails.
using ResolveFunction = std::function<std::vector<asio::ip::address>(const std::string& host)>;

class NameLookups {
 public:
  NameLookups(std::size_t limit, ResolveFunction resolve);

  // The addresses of the name. A cancelled wait returns at once; its look-up goes on by itself
  // and a later wait for the same name takes its result.
  asio::awaitable<std::vector<asio::ip::address>> resolve(std::string host);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How many system look-ups run at once; further names wait for a free thread.
inline constexpr std::size_t kSystemLookupLimit = 8;

// The process's look-ups through the system's resolver.
NameLookups& system_lookups();

// The system's resolver, blocking.
std::vector<asio::ip::address> system_resolve(const std::string& host);

}  // namespace tessaline::tunneld::net
