// Placeholder page: calls a few commands, shows their results and logs the backend's events.
const bridge = window.__TESSALINE__;
const $ = (id) => document.getElementById(id);

// Results and payloads arrive as JSON text.
const invoke = (command, args = {}) => bridge.invoke(command, JSON.stringify(args)).then((text) => JSON.parse(text));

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

if (!bridge) {
  $("version").textContent = "no bridge to the program";
} else {
  show("version", invoke("app_version"));
  show("install-id", invoke("install_id"));

  const log = (text) => {
    const item = document.createElement("li");
    item.textContent = text;
    $("events").append(item);
  };
  for (const name of ["tunnel:state", "tunnel:stats", "tray-connect", "tray-disconnect", "hotkey-toggle-connect"]) {
    bridge.listen(name, (payload) => log(`${name} ${payload}`)).catch((reason) => log(describe(reason)));
  }

  $("minimize").addEventListener("click", () => invoke("plugin:window|minimize"));
  $("maximize").addEventListener("click", () => invoke("plugin:window|internal_toggle_maximize"));
  $("hide").addEventListener("click", () => invoke("plugin:window|hide"));
  $("titlebar").addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.target === event.currentTarget) invoke("plugin:window|start_dragging");
  });
  $("titlebar").addEventListener("dblclick", (event) => {
    if (event.target === event.currentTarget) invoke("plugin:window|internal_toggle_maximize");
  });
}
