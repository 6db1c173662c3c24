/*
 * Runs the PowerShell DNS server query and passes its output to read_dns_server_listing together
 * with the tunnel adapter names, which are taken from the .conf files in the tunnels folder.
 */
#include "killswitch/machine_dns.hpp"

#include <filesystem>
#include <string>

#include "killswitch/dns_server_listing.hpp"
#include "wg/tunnel_files.hpp"

namespace tessaline::tunneld::killswitch {
namespace {

// Each tunnel's adapter carries the tunnel's name, and its servers are reached only through it.
std::vector<std::string> tunnel_adapters() {
  std::vector<std::string> names;
  std::error_code ec;
  // Any error opening or walking the folder ends the walk with the names found so far, which may
  // be none.
  for (std::filesystem::directory_iterator it(wg::tunnels_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf") names.push_back(it->path().stem().string());
  }
  return names;
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> machine_dns_servers(tools::ToolOptions options) {
  const auto ran = co_await tools::run_tool("powershell", tools::powershell_args(std::string(kDnsServerQuery)),
                                            platform::ChildOutput::Capture, options);
  // A run ended at its time limit is told apart from one that could not start.
  if (!ran && tools::timed_out(ran.error())) co_return fail("DNS server query failed: " + ran.error().message);
  if (!ran) co_return fail("spawn powershell: " + ran.error().message);
  if (!ran->status.success()) co_return fail("DNS server query exited " + platform::exit_status_text(ran->status));
  co_return read_dns_server_listing(ran->out, tunnel_adapters());
}

}  // namespace tessaline::tunneld::killswitch
