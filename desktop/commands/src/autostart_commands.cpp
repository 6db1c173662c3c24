/*
 * Reads and sets whether the program starts with the user's session, through the platform
 * autostart entry under the product's name. Enabling writes the current executable's path, and
 * disabling removes the entry. Each platform failure becomes a storage error whose prefix names
 * the failing stage.
 */
#include "bodies.hpp"
#include "tessaline/platform/autostart.hpp"
#include "tessaline/platform/path_text.hpp"
#include "tessaline/platform/paths.hpp"

namespace tessaline::desktop::commands {
namespace {

constexpr std::string_view kEntryName = TESSALINE_PRODUCT_NAME;

CommandError autostart_error(const platform::AutostartError& error) {
  // Any stage other than Open is reported as a write failure.
  const char* prefix = error.stage == platform::AutostartError::Stage::Open ? "open Run key: " : "write Run value: ";
  return CommandError::storage(prefix + io_error_text(error.code));
}

}  // namespace

InvokeReply autostart_enabled(Call&) { return reply_value(platform::autostart_entry_present(kEntryName)); }

InvokeReply set_autostart(Call& call) {
  auto enabled = call.args().boolean("enabled");
  if (!enabled) return reject(enabled.error());
  if (!*enabled) {
    auto removed = platform::remove_autostart_entry(kEntryName);
    return removed ? reply_null() : reply_error(autostart_error(removed.error()));
  }
  auto exe = platform::current_executable();
  if (!exe) return reply_error(CommandError::storage("current_exe: " + exe.error().message));
  // A path that is not valid UTF-8 is refused before anything is written.
  if (!platform::path_utf8(*exe)) return reply_error(CommandError::storage("non-utf8 exe path"));
  auto written = platform::write_autostart_entry(kEntryName, *exe);
  return written ? reply_null() : reply_error(autostart_error(written.error()));
}

}  // namespace tessaline::desktop::commands
