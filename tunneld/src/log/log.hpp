#pragma once
// The tunnel service's structured log: level, target (module path), message and named fields,
// written as one text line each to standard error and, when open, to tunneld.log.

#include <cstdint>
#include <cstdio>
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
};

// Makes the subscriber the process-wide receiver; replaces an earlier one.
void install(Subscriber subscriber);

bool enabled(Level level, std::string_view target);
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields = {});

}  // namespace tessaline::tunneld::logging
