#include "tessaline/desktop/commands/dispatcher.hpp"

#include <exception>

#include "call.hpp"
#include "command_table.hpp"

namespace tessaline::desktop::commands {
namespace {

// Runs one body and delivers its reply; nothing escapes, so the page always gets an answer.
void run_command(const CommandSpec& spec, std::string_view args_json, ManagedState& managed, WindowControl& windows,
                 const Responder& respond) {
  InvokeReply reply;
  try {
    Call call(spec.name, args_json, managed, windows);
    reply = std::get<CommandBody>(spec.body)(call);
  } catch (const std::exception& e) {
    reply = reply_error(CommandError::internal(e.what()));
  }
  respond(std::move(reply));
}

// Hands the call on at once; the body's reply comes later, from whoever completes it.
void hand_on_command(HandOnBody body, const CommandSpec& spec, std::string_view args_json, ManagedState& managed,
                     WindowControl& windows, const Responder& respond) {
  try {
    Call call(spec.name, args_json, managed, windows);
    body(call, respond);
  } catch (const std::exception& e) {
    respond(reply_error(CommandError::internal(e.what())));  // a responder answers once only
  }
}

// Stands in when the dispatcher is given no windows: there is no window to act on.
class NoWindows final : public WindowControl {
 public:
  bool exists(std::string_view) override { return false; }
  std::optional<bool> is_visible(std::string_view) override { return std::nullopt; }
  bool show(std::string_view) override { return false; }
  bool hide(std::string_view) override { return false; }
  bool focus(std::string_view) override { return false; }
  void post_to_ui(std::function<void()>) override {}
};

}  // namespace

InvokeHandler invoke_handler(DispatcherDeps deps) {
  if (!deps.windows) deps.windows = std::make_shared<NoWindows>();
  return [deps = std::move(deps)](InvokeMessage& message) -> bool {
    const CommandSpec* spec = find_command(message.command);
    if (spec == nullptr) return false;
    if (const auto* hand_on = std::get_if<HandOnBody>(&spec->body)) {
      hand_on_command(*hand_on, *spec, message.args_json, *deps.managed, *deps.windows, message.respond);
      return true;
    }
    if (const auto* worker_first = std::get_if<WorkerThenHandOn>(&spec->body)) {
      deps.spawn([body = worker_first->body, spec, managed = deps.managed, windows = deps.windows,
                  args = std::move(message.args_json), respond = std::move(message.respond)] {
        hand_on_command(body, *spec, args, *managed, *windows, respond);
      });
      return true;
    }
    if (spec->mode == Mode::Sync) {
      run_command(*spec, message.args_json, *deps.managed, *deps.windows, message.respond);
      return true;
    }
    deps.spawn([spec, managed = deps.managed, windows = deps.windows, args = std::move(message.args_json),
                respond = std::move(message.respond)] { run_command(*spec, args, *managed, *windows, respond); });
    return true;
  };
}

}  // namespace tessaline::desktop::commands
