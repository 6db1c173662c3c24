#include "bridge_script.hpp"

namespace tessaline::desktop::host {
namespace {

// The page's side of the bridge, injected at document start into the top frame only.
//
//   __TESSALINE_IPC__.invoke(command, args) -> Promise
//     resolves with the command's JSON result; rejects with a CommandError object
//     ({code, data}) or with a plain string (unknown command, bad arguments, refused
//     plug-in command, state not managed).
//   __TESSALINE_IPC__.listen(event, handler) -> Promise<unlisten>
//     handler({event, payload}) for every emit of `event`, in emit order; unlisten() stops it.
//   Window, event and shell commands are invoked by name, e.g. invoke("plugin:window|minimize").
//
// Arguments and results cross as JSON text, so key order is kept both ways.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__TESSALINE_IPC__) return;
  const token = "@TOKEN@";
  const channel = window.webkit.messageHandlers["@CHANNEL@"];
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(String(error));
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      channel.postMessage(JSON.stringify({ token, id, cmd: String(cmd), args: text }));
    });
  }

  async function listen(event, handler) {
    const local = nextListener++;
    const entry = { event: String(event), handler, eventId: null };
    listeners.set(local, entry);
    try {
      entry.eventId = await invoke("plugin:event|listen", { event: entry.event });
    } catch (error) {
      listeners.delete(local);
      throw error;
    }
    return () => {
      if (!listeners.delete(local)) return Promise.resolve();
      return invoke("plugin:event|unlisten", { event: entry.event, eventId: entry.eventId }).catch(() => {});
    };
  }

  function reply(id, kind, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === 0) call.resolve(JSON.parse(text));
    else if (kind === 1) call.reject(JSON.parse(text));
    else call.reject(text);
  }

  function deliver(event, text) {
    const payload = JSON.parse(text);
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__TESSALINE_IPC__", {
    value: Object.freeze({ invoke, listen, _reply: reply, _event: deliver }),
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
