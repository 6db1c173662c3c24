// Page messages: only the application's own page may call; plug-in commands pass the window
// permission check, every other call goes to the command dispatcher. Each call gets one reply.

#include <atomic>
#include <cstdio>

#include "app_impl.hpp"
#include "page_bridge.hpp"
#include "permissions.hpp"
#include "uri_path.hpp"

namespace tessaline::desktop::host {

Responder AppImpl::responder_for(const std::string& label, std::uint64_t generation, std::uint64_t id) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Link> link = link_;
  return [link, used, label, generation, id](InvokeReply reply) {
    if (used->exchange(true)) return;
    std::lock_guard lock(link->mutex);
    AppImpl* app = link->app;
    if (app == nullptr) return;
    app->host().post([app, label, generation, id, reply = std::move(reply)] {
      // A reply for a page that has since been reloaded has no one waiting for it.
      auto it = app->pages_.find(label);
      if (it == app->pages_.end() || it->second.generation != generation) return;
      BridgeCall call = reply_call(id, reply);
      app->host().call_script(label, call.body, {{std::string(kBridgeArgument), std::move(call.message)}});
    });
  };
}

void AppImpl::on_message(const platform::PageMessage& message) {
  auto page = pages_.find(message.window_label);
  if (page == pages_.end()) return;
  std::optional<PageCall> call = parse_page_call(message.body);
  // Only the top frame of our own page knows the token; anything else is dropped unanswered.
  if (!call || call->token != page->second.token || !is_app_page(message.page_uri, app_origin())) {
    std::fprintf(stderr, "[host] dropped a page message from outside the application's page\n");
    return;
  }
  Responder respond = responder_for(message.window_label, page->second.generation, call->id);

  if (!is_json_object(call->args_json)) {
    respond(ReplyFrameworkError{"invalid args for command `" + call->command + "`: expected an object"});
    return;
  }
  if (call->command.starts_with("plugin:")) {
    if (auto refusal = check_permission(call->command, message.window_label)) {
      respond(ReplyFrameworkError{*refusal});
      return;
    }
    respond(run_plugin_command(call->command, call->args_json, message.window_label, *this, events_));
    return;
  }
  InvokeMessage invoke{call->command, call->args_json, message.window_label, respond};
  if (!invoke_ || !invoke_(invoke)) respond(ReplyFrameworkError{"Command " + call->command + " not found"});
}

}  // namespace tessaline::desktop::host
