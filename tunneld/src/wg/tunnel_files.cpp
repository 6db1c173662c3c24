#include "wg/tunnel_files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/profile_storage.hpp"
#include "wg/allowed_ips.hpp"

namespace tessaline::tunneld::wg {

namespace fs = std::filesystem;

fs::path tunnels_dir() { return platform::machine_data_dir() / "tunnels"; }

fs::path tunnel_conf_path(std::string_view name) { return tunnels_dir() / (std::string(name) + ".conf"); }

// The file carries the tunnel's private key: it is written owner-only, into a temporary file
// that then replaces the old one, so no reader ever sees half a file.
Result<fs::path> write_tunnel_conf(std::string_view name, protocol::Flavor flavor, std::string_view conf) {
  std::error_code ec;
  fs::create_directories(tunnels_dir(), ec);
  if (ec) return fail("create conf dir: " + platform::error_code_text(ec));
  fs::permissions(tunnels_dir(), fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path path = tunnel_conf_path(name);
  if (fs::is_directory(path, ec)) return fail("write conf: " + platform::errno_text(EISDIR));
  const std::string contents = flavor == protocol::Flavor::Amnezia ? rewrite_allowed_ips(conf) : std::string(conf);
  const fs::path temporary = path.string() + ".tmp";
  // A temporary file left by a crash is removed, not reused: the new one is created owner-only
  // from the start, never through a link.
  fs::remove(temporary, ec);
  if (auto written = platform::write_new_file(temporary, contents); !written) {
    const int error = written.error().code ? static_cast<int>(*written.error().code) : EIO;
    fs::remove(temporary, ec);
    return fail("write conf: " + platform::os_error_text(error));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    const std::error_code error = ec;
    fs::remove(temporary, ec);
    return fail("write conf: " + platform::error_code_text(error));
  }
  return path;
}

Result<std::string> read_tunnel_conf(std::string_view name) {
  const fs::path path = tunnel_conf_path(name);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("read " + path.string() + ": " + platform::errno_text(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return fail("read " + path.string() + ": " + platform::errno_text(errno ? errno : EIO));
  }
  return text.str();
}

}  // namespace tessaline::tunneld::wg
