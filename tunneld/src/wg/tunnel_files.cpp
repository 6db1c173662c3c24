#include "wg/tunnel_files.hpp"

#include <cerrno>
#include <system_error>

#include "data_folder.hpp"
#include "tessaline/common/data_folder_names.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/protected_files.hpp"
#include "wg/allowed_ips.hpp"

namespace tessaline::tunneld::wg {

namespace fs = std::filesystem;

fs::path tunnels_dir() { return platform::machine_data_dir() / kTunnelsFolderName; }

fs::path tunnel_conf_path(std::string_view name) { return tunnels_dir() / (std::string(name) + std::string(kTunnelFileEnding)); }

// The file carries the tunnel's private key: it is written protected (owner-only), into a new
// temporary file that then replaces the old one, so no reader ever sees half a file. Nothing is
// written into a data folder that is not the service's, nor over an entry its take left as it
// was; both folders are made protected first.
Result<fs::path> write_tunnel_conf(std::string_view name, protocol::Flavor flavor, std::string_view conf) {
  const std::string entry = std::string(kTunnelsFolderName) + "/" + std::string(name) + std::string(kTunnelFileEnding);
  const auto data = owned_data_folder(entry);
  if (!data) return fail("create conf dir: " + data.error().message);
  for (const fs::path& dir : {*data, tunnels_dir()}) {
    if (auto made = platform::make_protected_dir(dir); !made) {
      return fail("create conf dir: " + platform::error_code_text(made.error()));
    }
  }
  const fs::path path = tunnel_conf_path(name);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("write conf: " + platform::errno_text(EISDIR));
  const std::string contents = flavor == protocol::Flavor::Amnezia ? rewrite_allowed_ips(conf) : std::string(conf);
  // Named: a file held open by whoever made it before the folder was ours cannot be replaced.
  if (auto written = platform::write_protected_file(path, contents); !written) {
    return fail("write conf: " + path.string() + ": " + platform::error_code_text(written.error()));
  }
  return path;
}

Result<std::string> read_tunnel_conf(std::string_view name) {
  const fs::path path = tunnel_conf_path(name);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("read " + path.string() + ": " + platform::errno_text(EISDIR));
  auto text = platform::read_plain_file(path);
  if (!text) return fail("read " + path.string() + ": " + platform::error_code_text(text.error()));
  return std::move(*text);
}

}  // namespace tessaline::tunneld::wg
