#pragma once
// The tunnel service's structured log: level, target (module path), message and named fields,
// written as one text line each to standard error and, when open, to tunneld.log.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "log_filter.hpp"

namespace tessaline::tunneld::logging {

inline constexpr std::string_view kMainTarget = "tessaline_tunneld";
inline constexpr std::string_view kPipeTarget = "tessaline_tunneld::pipe";
inline constexpr std::string_view kEngineTarget = "tessaline_tunneld::engine";
// Tunnel services, host routes and DNS forcing.
inline constexpr std::string_view kWgTarget = "tessaline_tunneld::wg";
inline constexpr std::string_view kKillSwitchTarget = "tessaline_tunneld::killswitch";

// A field with its value already in written form.
struct Field {
  std::string_view name;
  std::string value;
};

// A field's value is cut after this many bytes and the cut is marked with the full length, so one
// event never costs more than a few kilobytes however long the value it carries.
inline constexpr std::size_t kMaxFieldBytes = 4096;

// A text recorded in debug form: double quotes, backslash escapes.
Field text(std::string_view name, std::string_view value);
// A value recorded for display: written as it is.
Field display(std::string_view name, std::string value);
Field number(std::string_view name, std::uint64_t value);
Field signed_number(std::string_view name, std::int64_t value);

struct Subscriber {
  Filter filter;
  bool to_stderr = true;
  bool stderr_colour = true;
  std::FILE* file = nullptr;                          // owned once installed; unbuffered appends
  std::function<void(const std::string&)> capture;    // tests: receives every plain line
  // Rotation: a line that would take the file past the limit first moves it to "<path>.1"
  // (replacing an older one) and starts a new file with open_file. No path: never rotated.
  std::filesystem::path file_path;
  std::uint64_t file_limit = 10 * 1024 * 1024;
  std::function<std::FILE*(const std::filesystem::path&)> open_file;
};

// Makes the subscriber the process-wide receiver; replaces an earlier one.
void install(Subscriber subscriber);

bool enabled(Level level, std::string_view target);
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields = {});

}  // namespace tessaline::tunneld::logging
