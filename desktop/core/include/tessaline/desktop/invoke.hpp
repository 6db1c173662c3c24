#pragma once
// The boundary between the webview host and the application's command dispatcher.
// The host owns the window and the bridge; the dispatcher owns the command table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaline::desktop {

// One reply to one page call. JSON travels as text so key order survives.
struct ReplyValue { std::string json; };         // success: the command's JSON result
struct ReplyCommandError { std::string json; };  // the command failed: a CommandError object
struct ReplyFrameworkError { std::string text; };  // rejected before the body ran: plain text
using InvokeReply = std::variant<ReplyValue, ReplyCommandError, ReplyFrameworkError>;

// Delivers exactly one reply; callable once, from any thread.
using Responder = std::function<void(InvokeReply)>;

struct InvokeMessage {
  std::string command;    // exact name as the page sent it
  std::string args_json;  // one JSON object (text)
  std::string window;     // label of the calling window ("main")
  Responder respond;
};

// Called on the window thread. Returns false for a name it does not know; the host then
// rejects the call with its own "not found" text (and must not have used the responder).
using InvokeHandler = std::function<bool(InvokeMessage&)>;

// Program-to-page events; safe from any thread, delivered in call order.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// What the application may ask of its windows, from any thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Each returns false when there is no window with that label (or the call failed).
  virtual bool exists(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  // Runs fn on the window thread (GTK main loop).
  virtual void post_to_ui(std::function<void()> fn) = 0;
};

}  // namespace tessaline::desktop
