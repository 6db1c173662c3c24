// Program-to-page events: from any thread, onto the UI thread, to every page that listens.

#include "app_impl.hpp"
#include "page_bridge.hpp"

namespace tessaline::desktop::host {

void Emitter::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(link_->mutex);
  if (link_->app == nullptr) return;
  AppImpl* app = link_->app;
  app->host().post([app, event = std::string(event), payload = std::move(payload_json)] { app->deliver_event(event, payload); });
}

void AppImpl::deliver_event(const std::string& event, const std::string& payload_json) {
  for (const auto& [label, page] : pages_) {
    if (!events_.has_listener(label, event)) continue;
    BridgeCall call = event_call(event, payload_json);
    host_->call_script(label, call.body, {{std::string(kBridgeArgument), std::move(call.message)}});
  }
}

}  // namespace tessaline::desktop::host
