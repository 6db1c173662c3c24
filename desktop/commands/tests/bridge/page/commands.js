// Calls the program's commands through the real bridge and reports every outcome.
const bridge = window.__TESSALINE__;
const call = (command, args = {}) =>
  bridge.invoke(command, JSON.stringify(args)).then((ok) => ({ ok }), (err) => ({ err }));

async function main() {
  const r = {};
  r.version = await call("app_version");
  r.baseUrl = await call("panel_base_url");
  r.installId = [await call("install_id"), await call("install_id")];

  r.getAbsent = await call("secure_get", { key: "zvk.token" });
  r.set = await call("secure_set", { key: "zvk.token", value: "t\u00f8ken \u2713", extra: 1 });
  r.get = await call("secure_get", { key: "zvk.token" });
  r.remove = await call("secure_remove", { key: "zvk.token" });
  r.getRemoved = await call("secure_get", { key: "zvk.token" });
  r.badKey = await call("secure_get", { key: 5 });

  r.autostart = [await call("autostart_enabled")];
  r.autostartOn = await call("set_autostart", { enabled: true });
  r.autostart.push(await call("autostart_enabled"));
  r.autostartOff = await call("set_autostart", { enabled: false });
  r.autostart.push(await call("autostart_enabled"));
  r.autostartBad = await call("set_autostart", { enabled: "true" });

  r.toggle = [await call("toggle_window"), await call("toggle_window")];
  r.caseVariant = await call("App_version");

  r.status = await call("tunnel_status");
  r.disconnect = await call("tunnel_disconnect");
  r.installBadName = await call("tunnel_install_config", { wgQuick: "", flavor: "wg", name: 5 });

  document.getElementById("status").textContent = "done";
  await bridge.invoke("report", JSON.stringify(r));
}

main().catch((error) => bridge.invoke("report", JSON.stringify({ failed: String(error) })));
