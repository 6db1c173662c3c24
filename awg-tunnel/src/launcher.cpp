#include "launcher.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "launcher_rules.hpp"
#include "tessaline/common/data_folder_names.hpp"
#include "tessaline/common/line.hpp"
#include "tessaline/common/utf16.hpp"
#include "tessaline/common/utf8_path.hpp"
#include "tessaline/platform/dynamic_library.hpp"
#include "tessaline/platform/executable_name.hpp"
#include "tessaline/platform/log_file.hpp"
#include "tessaline/platform/os_error.hpp"
#include "tessaline/platform/paths.hpp"
#include "tessaline/platform/protected_files.hpp"
#include "tessaline/platform/standard_streams.hpp"

namespace tessaline::awg_tunnel {
namespace {

namespace fs = std::filesystem;

// The tunnel library's export: configuration text and tunnel name, NUL-terminated UTF-16.
using TunnelServiceFn = unsigned char (*)(const char16_t* conf, const char16_t* name);

// Through the system's standard error: a service has no C runtime stream to write to.
void say(std::string_view line) { platform::write_standard_error(std::string(line) + "\n"); }

[[noreturn]] void end_with(int code, std::string_view line) {
  say(line);
  std::exit(code);
}

// An internal fault: not one of the launcher's exit codes.
[[noreturn]] void internal_fault(std::string_view what) {
  say(std::string("[awg-tunnel] internal fault: ") + std::string(what));
  std::_Exit(101);
}

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

// Without a log file the launcher goes on; its messages then go where standard error went. The
// log goes only into the service's own folder, never through a name planted there, and nothing
// in the folder is made or reset: the service may be taking it at this moment.
void redirect_output_to_log() {
  std::FILE* log = platform::open_append_log_in_own_folder(platform::machine_data_dir(), kLauncherLogName);
  if (!log) return;
  std::fprintf(log, "\n--- awg-tunnel start unix=%lld ---\n", static_cast<long long>(unix_now()));
  std::fflush(log);
  (void)platform::redirect_standard_streams(log);  // the file stays open for the process's life
}

// Never through a link: the launcher runs with full rights.
Result<std::string> read_utf8_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail(platform::errno_text(EISDIR));
  auto read = platform::read_plain_file(path);
  if (!read) return fail(platform::error_code_text(read.error()));
  std::string bytes = std::move(*read);
  if (!is_valid_utf8(bytes)) return fail(std::string(kInvalidUtf8Text));
  return bytes;
}

}  // namespace

int run_launcher(std::span<const std::string> args) {
  redirect_output_to_log();

  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) internal_fault("an argument is not valid Unicode");
  }
  if (args.size() < 3 || args[1] != kTunnelServiceArgument) {
    end_with(kExitUsage, usage_text(args.empty() ? std::string_view{} : std::string_view(args[0])));
  }
  const fs::path conf_path = path_from_utf8(args[2]);
  const std::string name = tunnel_name_from_conf_path(conf_path);

  const auto conf = read_utf8_file(conf_path);
  if (!conf) end_with(kExitConfUnreadable, "[awg-tunnel] cannot read " + conf_path.string() + ": " + conf.error().message);
  say("[awg-tunnel] conf=" + conf_path.string() + " name=" + name + " bytes=" + std::to_string(conf->size()));

  const auto exe = platform::current_executable();
  if (!exe) internal_fault("current_exe: " + exe.error().message);
  if (!exe->has_parent_path() || exe->parent_path() == *exe) internal_fault("exe parent");
  const fs::path exe_dir = exe->parent_path();

  const std::string library_file = platform::library_name("tunnel");
  const auto library_path = locate_tunnel_dll(exe_dir, library_file);
  if (!library_path) end_with(kExitLibraryMissing, "[awg-tunnel] " + library_file + " not found near " + exe_dir.string());
  say("[awg-tunnel] loading " + library_path->string());
  platform::set_library_folder(library_path->parent_path());

  const std::u16string conf_text = utf8_to_utf16(*conf);
  const std::u16string tunnel_name = utf8_to_utf16(name);

  auto library = platform::DynamicLibrary::load(*library_path);
  if (!library) {
    end_with(kExitLoadFailed, "[awg-tunnel] failed to load " + library_path->string() + ": " + library.error().message);
  }
  const auto entry = library->symbol("WireGuardTunnelService");
  if (!entry) end_with(kExitNoExport, "[awg-tunnel] WireGuardTunnelService not exported: " + entry.error().message);

  say("[awg-tunnel] calling WireGuardTunnelService");
  const auto tunnel_service = reinterpret_cast<TunnelServiceFn>(*entry);
  const bool ok = tunnel_service(conf_text.c_str(), tunnel_name.c_str()) != 0;
  say(std::string("[awg-tunnel] WireGuardTunnelService returned ok=") + (ok ? "true" : "false"));
  if (!ok) std::exit(kExitTunnelFailed);  // the library stays loaded
  library->unload();
  return kExitOk;
}

}  // namespace tessaline::awg_tunnel
