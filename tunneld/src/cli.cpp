/*
 * Dispatches the service binary's command line on its first argument alone. No argument or "run"
 * calls run_service, "-h"/"--help" prints the usage to out and returns 0, and "cleanup-owned"
 * calls its own callback. The four service-manager words print a not-wired notice to err, and any
 * other word prints an error followed by the usage; both of these return 2.
 */
#include "cli.hpp"

#include <array>

namespace tessaline::tunneld {
namespace {

constexpr std::string_view kUsage =
    "tessaline-tunneld \xE2\x80\x94 Tessaline VPN tunnel service\n"
    "\n"
    "USAGE:\n"
    "    tessaline-tunneld <COMMAND>\n"
    "\n"
    "COMMANDS:\n"
    "    run          Run in the foreground (dev mode). Logs to stderr.\n"
    "    install      Register the service with SCM (TODO)\n"
    "    uninstall    Remove the service registration (TODO)\n"
    "    start        Start the installed service (TODO)\n"
    "    stop         Stop the installed service (TODO)\n"
    "    cleanup-owned Remove only this installation's WG/AWG tunnel services.\n"
    "\n"
    "When launched by SCM with no arguments, the binary enters service mode (TODO).\n";

// Our module that wraps the service manager.
constexpr std::string_view kServiceManagerModule = "tessaline_platform::service_manager";

constexpr std::array<std::string_view, 4> kUnwired{"install", "uninstall", "start", "stop"};

}  // namespace

std::string_view usage_text() { return kUsage; }

int run_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                     const std::function<int()>& run_service, const std::function<int()>& cleanup_owned) {
  // With only the program name (size 1), or with an empty span, the service runs, just as for
  // "run".
  if (args.size() < 2) return run_service();
  const std::string& command = args[1];
  if (command == "run") return run_service();
  if (command == "-h" || command == "--help") {
    out << kUsage << '\n' << std::flush;
    return 0;
  }
  if (command == "cleanup-owned") return cleanup_owned();
  // Checked only after the known commands, so these words never reach a callback; a word matching
  // none of them falls through to the unknown-command text below.
  for (auto word : kUnwired) {
    if (command == word) {
      err << "[tunneld] '" << command << "' subcommand not yet wired \xE2\x80\x94 see " << kServiceManagerModule << '\n'
          << std::flush;
      return 2;
    }
  }
  err << "unknown command: " << command << "\n\n" << kUsage << '\n' << std::flush;
  return 2;
}

}  // namespace tessaline::tunneld
