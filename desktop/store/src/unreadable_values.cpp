#include "tessaline/desktop/store/unreadable_values.hpp"

#include <cstdio>
#include <system_error>

#include "tessaline/desktop/store/app_folder.hpp"
#include "tessaline/platform/files.hpp"

namespace tessaline::desktop::store {
namespace {

// Must name the same record as kSessionFile in protected_store.cpp, which uses it to decide
// whether values exist.
constexpr const char* kSessionFile = "session.dat";

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string set_aside_name(std::string_view name, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  // Subtracting the floored day leaves the time of day, split into fields; e.g. 20:55:01.007
  // prints as 205501.007, with the milliseconds padded to three digits.
  const hh_mm_ss time{floor<milliseconds>(at - day)};
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02d.%03dZ-", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return stamp + std::string(name);
}

std::expected<std::filesystem::path, CommandError> set_aside(const std::filesystem::path& file) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto folder = *dir / kUnreadableFolder;
  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(made.error());
  const std::string name = set_aside_name(file.filename().string(), std::chrono::system_clock::now());
  auto target = folder / name;
  // Two values moved within the same millisecond keep apart.
  for (int n = 1; platform::entry_exists(target); ++n) target = folder / (name + "." + std::to_string(n));
  std::error_code error;
  // A rename keeps the bytes as they are; on failure the file stays where it was and the system's
  // error is returned.
  std::filesystem::rename(file, target, error);
  if (error) return std::unexpected(storage_error(error));
  return target;
}

std::expected<void, CommandError> set_aside_all_values() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto values = platform::files_with_suffix(*dir / "kv", ".dat");
  if (is_file(*dir / kSessionFile)) values.push_back(*dir / kSessionFile);
  for (const auto& value : values) {
    if (auto moved = set_aside(value); !moved) return std::unexpected(moved.error());
  }
  return {};
}

}  // namespace tessaline::desktop::store
