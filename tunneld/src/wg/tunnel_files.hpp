#pragma once
// The tunnels folder and the configuration file of each tunnel, named after the cleaned name.

#include <filesystem>
#include <string>
#include <string_view>

#include "tessaline/common/error.hpp"
#include "tessaline/common/pipe_protocol.hpp"

namespace tessaline::tunneld::wg {

// "tunnels" in the machine-wide application folder; computing it creates nothing.
std::filesystem::path tunnels_dir();
std::filesystem::path tunnel_conf_path(std::string_view name);

// Writes the file as installing a tunnel does: the text verbatim for "standard",
// with the default route split for "amnezia". Returns the file's path.
Result<std::filesystem::path> write_tunnel_conf(std::string_view name, protocol::Flavor flavor, std::string_view conf);

// The whole file; the error reads "read <path>: <reason>".
Result<std::string> read_tunnel_conf(std::string_view name);

}  // namespace tessaline::tunneld::wg
