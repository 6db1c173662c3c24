// Runs in a sandboxed frame (an origin of its own): it tries to reach the program anyway.
const handlers = window.webkit && window.webkit.messageHandlers;
const channel = handlers && handlers.tessaline;
if (channel) channel.postMessage(JSON.stringify({ token: "guess", id: 1, cmd: "frame_call", args: "{}" }));
let reachedParent = false;
try {
  parent.__TESSALINE__.invoke("frame_call", "{}");
  reachedParent = true;
} catch (error) {
  reachedParent = false;
}
parent.postMessage(JSON.stringify({ channel: Boolean(channel), reachedParent }), "*");
