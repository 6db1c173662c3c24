#include "bridge_script.hpp"

namespace tessaline::desktop::host {
namespace {

// The page's side of the bridge, injected at document start into the top frame only.
//
//   __TESSALINE__.invoke(command, argsJson) -> Promise<string>
//     resolves with the command's result as JSON text; rejects with a CommandError object
//     ({code, data}) or with a plain string (unknown command, bad arguments, refused plug-in
//     command, state not managed).
//   __TESSALINE__.listen(event, handler) -> Promise<id>
//     handler(payloadJson) for every emit of `event`, in emit order.
//   __TESSALINE__.unlisten(id)
//   Window, event and shell commands are invoked by name, e.g. invoke("plugin:window|minimize", "{}").
//
// Arguments, results and payloads cross as JSON text, so key order is kept both ways.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__TESSALINE__) return;
  const token = "@TOKEN@";
  const channel = window.webkit.messageHandlers["@CHANNEL@"];
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(command, argsJson) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const args = argsJson === undefined || argsJson === null ? "{}" : String(argsJson);
      channel.postMessage(JSON.stringify({ token, id, cmd: String(command), args }));
    });
  }

  async function listen(event, handler) {
    const name = String(event);
    const local = "pending-" + nextListener++;
    const entry = { event: name, handler };
    listeners.set(local, entry);
    let id;
    try {
      id = JSON.parse(await invoke("plugin:event|listen", JSON.stringify({ event: name })));
    } finally {
      listeners.delete(local);
    }
    listeners.set(id, entry);
    return id;
  }

  function unlisten(id) {
    const entry = listeners.get(id);
    if (!entry) return;
    listeners.delete(id);
    invoke("plugin:event|unlisten", JSON.stringify({ event: entry.event, eventId: id })).catch(() => {});
  }

  function reply(id, kind, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === 0) call.resolve(text);
    else if (kind === 1) call.reject(JSON.parse(text));
    else call.reject(text);
  }

  function deliver(event, payloadJson) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payloadJson);
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__TESSALINE__", {
    value: Object.freeze({ invoke, listen, unlisten, _reply: reply, _event: deliver }),
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view channel) {
  std::string script(kScript);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@CHANNEL@", channel);
  return script;
}

}  // namespace tessaline::desktop::host
