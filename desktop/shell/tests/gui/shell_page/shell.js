// Passes every backend event the shell and the tunnel-service client raise back to the probe,
// payload as the page received it.
const bridge = window.__TESSALINE__;
const names = ["tunnel:state", "tunnel:stats", "tray-connect", "tray-disconnect", "hotkey-toggle-connect"];

async function main() {
  for (const name of names) {
    await bridge.listen(name, (payload) => bridge.invoke("seen", JSON.stringify({ name, payload })));
  }
  await bridge.invoke("ready", "{}");
}

main().catch((error) => bridge.invoke("seen", JSON.stringify({ name: "failed", payload: String(error) })));
