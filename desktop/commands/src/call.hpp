#pragma once
// What a command body gets: its arguments, the managed state and the windows; and the helpers
// that turn its outcome into the one reply.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "tessaline/desktop/command_error.hpp"
#include "tessaline/desktop/invoke.hpp"
#include "tessaline/desktop/managed_state.hpp"

namespace tessaline::desktop::commands {

using Json = nlohmann::ordered_json;

class Call {
 public:
  Call(std::string_view command, std::string_view args_json, ManagedState& managed, WindowControl& windows)
      : command_(command), args_(command, args_json), managed_(managed), windows_(windows) {}

  const Args& args() const { return args_; }
  WindowControl& windows() const { return windows_; }

  // The injected state; refused with the plain text when it is not managed (yet).
  std::expected<std::shared_ptr<AppState>, std::string> state() const {
    if (auto state = managed_.state()) return state;
    return std::unexpected(not_managed("state"));
  }
  std::expected<std::shared_ptr<TunnelRequests>, std::string> tunneld() const {
    if (auto client = managed_.tunneld()) return client;
    return std::unexpected(not_managed("tunneld"));
  }

 private:
  std::string not_managed(std::string_view field) const {
    return "state not managed for field `" + std::string(field) + "` on command `" + command_ + "`";
  }

  std::string command_;
  Args args_;
  ManagedState& managed_;
  WindowControl& windows_;
};

// The compact JSON text of a value (invalid UTF-8 in texts is replaced, never a throw).
inline std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Success with a JSON result (invalid UTF-8 in texts is replaced, never a throw).
inline InvokeReply reply_value(const Json& value) {
  return ReplyValue{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}
inline InvokeReply reply_null() { return ReplyValue{"null"}; }
inline InvokeReply reply_error(const CommandError& error) { return ReplyCommandError{to_json(error)}; }
inline InvokeReply reject(std::string text) { return ReplyFrameworkError{std::move(text)}; }

}  // namespace tessaline::desktop::commands
