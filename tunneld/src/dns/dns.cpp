#include "dns/dns.hpp"

namespace tessaline::tunneld::dns {

// DNS forcing comes with the netsh and PowerShell stand-ins; until then nothing is forced.
asio::awaitable<Result<void>> apply_dns(std::string) { co_return Result<void>{}; }

asio::awaitable<void> clear_nrpt_rules() { co_return; }

}  // namespace tessaline::tunneld::dns
