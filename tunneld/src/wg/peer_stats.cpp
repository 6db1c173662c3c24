/*
 * Reads a running tunnel's peer statistics. peer_dump finds the wg or awg tool, runs it with "show
 * <name> dump" while capturing its output, and hands that output to parse_peer_dump.
 * latest_handshake reduces the result to the handshake time alone.
 */
#include "wg/peer_stats.hpp"

#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/process.hpp"
#include "tools/outside_tool.hpp"
#include "wg/vendor_tools.hpp"

namespace tessaline::tunneld::wg {

asio::awaitable<std::optional<PeerStats>> peer_dump(std::string name, protocol::Flavor flavor,
                                                    std::optional<std::filesystem::path> install_dir) {
  const bool amnezia = flavor == protocol::Flavor::Amnezia;
  // The Amnezia flavor looks for awg under vendor/awg; the other flavor looks for wg under
  // vendor/wireguard.
  const std::string subfolder = amnezia ? "awg" : "wireguard";
  const std::string tool = platform::executable_name(amnezia ? "awg" : "wg");
  const auto path =
      install_dir ? locate_vendor_tool_in(*install_dir, subfolder, tool) : locate_vendor_tool(subfolder, tool);
  if (!path) co_return std::nullopt;
  platform::ProcessSpec spec;
  spec.program = *path;
  spec.args = {"show", name, "dump"};
  spec.output = platform::ChildOutput::Capture;
  spec.time_limit = tools::kToolTimeLimit;  // a hung read counts as no statistics
  const auto ran = co_await platform::run_process(std::move(spec));
  // A failed start, a run that passed its time limit, or a non-zero exit all give none.
  if (!ran || !ran->status.success()) co_return std::nullopt;
  co_return parse_peer_dump(ran->out);
}

asio::awaitable<std::optional<std::int64_t>> latest_handshake(std::string name, protocol::Flavor flavor,
                                                              std::optional<std::filesystem::path> install_dir) {
  const auto stats = co_await peer_dump(std::move(name), flavor, std::move(install_dir));
  if (!stats) co_return std::nullopt;
  // A handshake value of 0, meaning there has been no handshake yet, is returned as a value, which
  // is distinct from none.
  co_return stats->latest_handshake;
}

}  // namespace tessaline::tunneld::wg
