/*
 * Turns a CommandError into the JSON object the page receives or into diagnostic text, and turns
 * operating-system errors into text. to_json and debug_text both visit the kind variant with one
 * lambda per alternative. JSON is built as ordered_json, so keys are written in the order they are
 * inserted. dump swaps invalid UTF-8 for a replacement character instead of throwing.
 * io_error_text sends system-category codes to the platform's own message, and formats any other
 * code from its category's message.
 */
#include "tessaline/desktop/command_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tessaline/platform/os_error.hpp"

namespace tessaline::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Merges the lambdas into one visitor, one call operator per kind.
template <class... F>
struct Overloaded : F... { using F::operator()...; };

// "code" is inserted before "data", and ordered_json keeps that order in the output.
Json with_data(const char* code, Json data) {
  Json out = Json::object();
  out["code"] = code;
  out["data"] = std::move(data);
  return out;
}

// Unit kinds have no payload, so no "data" key is written at all.
Json code_only(const char* code) { return Json{{"code", code}}; }

// The JSON writer would reject invalid UTF-8; system texts and page-given texts may hold some.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string to_json(const CommandError& error) {
  const Json out = std::visit(
      Overloaded{
          [](const CommandError::Network& e) { return with_data("network", {{"message", e.message}}); },
          [](const CommandError::PanelUnreachable&) { return code_only("panel_unreachable"); },
          [](const CommandError::InvalidCredentials&) { return code_only("invalid_credentials"); },
          [](const CommandError::AccountLocked& e) {
            // Stays unsigned, so 18446744073709551615 is printed exactly, not as a negative
            // number.
            return with_data("account_locked", {{"retry_after_seconds", e.retry_after_seconds}});
          },
          [](const CommandError::Unauthorized&) { return code_only("unauthorized"); },
          [](const CommandError::DeviceNotAuthorized&) { return code_only("device_not_authorized"); },
          [](const CommandError::Panel& e) {
            // "detail" is inserted before "status" so the keys come out in byte order, as the
            // header promises.
            return with_data("panel", {{"detail", e.detail}, {"status", e.status}});
          },
          [](const CommandError::Storage& e) { return with_data("storage", {{"message", e.message}}); },
          [](const CommandError::Internal& e) { return with_data("internal", {{"message", e.message}}); },
      },
      error.kind);
  return dump(out);
}

std::string debug_text(const CommandError& error) {
  // Dumping a JSON string gives the text in quotes with escapes added, e.g. a "b" becomes "a
  // \"b\"", and invalid UTF-8 is replaced here too.
  const auto quoted = [](const std::string& text) { return dump(Json(text)); };
  return std::visit(
      Overloaded{
          [&](const CommandError::Network& e) { return "Network(" + quoted(e.message) + ")"; },
          [](const CommandError::PanelUnreachable&) { return std::string("PanelUnreachable"); },
          [](const CommandError::InvalidCredentials&) { return std::string("InvalidCredentials"); },
          [](const CommandError::AccountLocked& e) {
            // The doubled braces are fmt's escape for literal braces.
            return fmt::format("AccountLocked {{ retry_after_seconds: {} }}", e.retry_after_seconds);
          },
          [](const CommandError::Unauthorized&) { return std::string("Unauthorized"); },
          [](const CommandError::DeviceNotAuthorized&) { return std::string("DeviceNotAuthorized"); },
          [&](const CommandError::Panel& e) {
            return fmt::format("Panel {{ status: {}, detail: {} }}", e.status, quoted(e.detail));
          },
          [&](const CommandError::Storage& e) { return "Storage(" + quoted(e.message) + ")"; },
          [&](const CommandError::Internal& e) { return "Internal(" + quoted(e.message) + ")"; },
      },
      error.kind);
}

// The system's own text: on Windows a system error is a Windows error code, whose text only the
// system knows (the C++ library would read it as a C library number).
std::string io_error_text(int system_error) { return platform::os_error_text(system_error); }

std::string io_error_text(std::error_code error) {
  // Only system-category codes go to the platform text. Others, such as EISDIR in the generic
  // category, come out as "Is a directory (os error 21)".
  if (error.category() == std::system_category()) return io_error_text(error.value());
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace tessaline::desktop
