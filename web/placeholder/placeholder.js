// Placeholder page: calls a few commands, shows their results and logs the backend's events.
const ipc = window.__TESSALINE_IPC__;
const $ = (id) => document.getElementById(id);

function describe(reason) {
  return typeof reason === "string" ? reason : JSON.stringify(reason);
}

function show(id, promise) {
  promise.then(
    (value) => { $(id).textContent = String(value); },
    (reason) => { $(id).textContent = describe(reason); $(id).classList.add("error"); },
  );
}

const starts = Number(localStorage.getItem("tessaline.placeholder.starts") || "0") + 1;
localStorage.setItem("tessaline.placeholder.starts", String(starts));
$("starts").textContent = String(starts);

if (!ipc) {
  $("version").textContent = "no bridge to the program";
} else {
  show("version", ipc.invoke("app_version"));
  show("install-id", ipc.invoke("install_id"));

  const log = (text) => {
    const item = document.createElement("li");
    item.textContent = text;
    $("events").append(item);
  };
  for (const name of ["tunnel:state", "tunnel:stats", "tray-connect", "tray-disconnect", "hotkey-toggle-connect"]) {
    ipc.listen(name, (event) => log(`${event.event} ${JSON.stringify(event.payload)}`)).catch((r) => log(describe(r)));
  }

  $("minimize").addEventListener("click", () => ipc.invoke("plugin:window|minimize"));
  $("maximize").addEventListener("click", () => ipc.invoke("plugin:window|internal_toggle_maximize"));
  $("hide").addEventListener("click", () => ipc.invoke("plugin:window|hide"));
  $("titlebar").addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.target === event.currentTarget) ipc.invoke("plugin:window|start_dragging");
  });
  $("titlebar").addEventListener("dblclick", (event) => {
    if (event.target === event.currentTarget) ipc.invoke("plugin:window|internal_toggle_maximize");
  });
}
