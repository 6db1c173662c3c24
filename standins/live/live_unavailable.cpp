// The Windows build of the stand-ins has no live mode: real tunnels there are the real tools' job.
#include "live_conf.hpp"
#include "live_tunnel.hpp"

namespace tessaline::standins::live {
namespace {

constexpr const char* kUnavailable = "live mode is not available in this build";

}  // namespace

std::expected<LiveConf, std::string> parse_live_conf(std::string_view, TunnelFlavor) {
  return std::unexpected(std::string(kUnavailable));
}
std::optional<std::string> normalize_prefix(std::string_view) { return std::nullopt; }
bool is_ipv6_prefix(std::string_view) { return false; }
bool is_valid_interface_name(std::string_view) { return false; }

std::expected<std::string, std::string> interface_name(const LiveTunnelSettings&) {
  return std::unexpected(std::string(kUnavailable));
}
std::expected<void, std::string> enter_netns(std::string_view) { return std::unexpected(std::string(kUnavailable)); }
int run_live_tunnel(const LiveTunnelSettings&, std::string_view, const std::function<bool()>&) { return 1; }
int show_live_dump(const LiveTunnelSettings&) { return 1; }

}  // namespace tessaline::standins::live
