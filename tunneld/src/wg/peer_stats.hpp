#pragma once
// Peer statistics of a running tunnel, read through the WireGuard or AmneziaWG tool.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tessaline/common/pipe_protocol.hpp"
#include "wg/peer_dump_parser.hpp"

namespace tessaline::tunneld::wg {

// "show <name> dump"; none when the tool is missing, fails or shows no readable peer.
// The output carries the private key: it is parsed and dropped, never logged.
asio::awaitable<std::optional<PeerStats>> peer_dump(std::string name, protocol::Flavor flavor,
                                                    std::optional<std::filesystem::path> install_dir = {});

asio::awaitable<std::optional<std::int64_t>> latest_handshake(std::string name, protocol::Flavor flavor,
                                                              std::optional<std::filesystem::path> install_dir = {});

}  // namespace tessaline::tunneld::wg
