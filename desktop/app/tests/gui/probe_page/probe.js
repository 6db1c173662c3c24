// Drives the bridge from the page and reports what it saw through the "report" command.
const bridge = window.__TESSALINE__;
const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(test, ms) {
  const end = Date.now() + ms;
  while (!test() && Date.now() < end) await sleep(20);
}

async function bridgeChecks(report) {
  const echoArgs = '{"z":1,"a":[1,2],"s":"\\u2028</script>\\"q"}';
  report.value = await settle(bridge.invoke("echo", echoArgs));
  report.valueKeptText = report.value.ok === echoArgs;
  report.commandError = await settle(bridge.invoke("command_error", "{}"));
  report.frameworkError = await settle(bridge.invoke("framework_error", "{}"));
  report.unknown = await settle(bridge.invoke("no_such_command", "{}"));
  report.refused = await settle(bridge.invoke("plugin:window|close", "{}"));
  report.allowed = await settle(bridge.invoke("plugin:window|is_maximized", "{}"));
  report.later = await settle(bridge.invoke("echo_later", '{"x":1}'));
  report.notAnObject = await settle(bridge.invoke("echo", "[1]"));

  const events = [];
  const id = await bridge.listen("burst", (payload) => events.push(payload));
  await bridge.invoke("emit_burst", "{}");
  await waitFor(() => events.length >= 100, 5000);
  report.events = events.slice();
  bridge.unlisten(id);
  await sleep(100);
  await bridge.invoke("emit_burst", "{}");
  await sleep(300);
  report.eventsAfterUnlisten = events.length;

  // The content-security policy: no inline script, no eval, no requests to other origins.
  const violations = [];
  document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));
  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.body.append(inline);
  try {
    report.evalRan = eval("true");
  } catch (error) {
    report.evalRan = false;
  }
  await settle(fetch("http://127.0.0.1:9/elsewhere"));
  await sleep(200);
  report.inlineRan = window.inlineRan === true;
  report.cspViolations = violations;

  report.windowOpened = window.open("http://127.0.0.1:9/") !== null;
  location.href = "http://127.0.0.1:9/away";
  await sleep(300);
  report.location = location.href;

  const frameReport = new Promise((resolve) => {
    window.addEventListener("message", (event) => resolve(JSON.parse(event.data)), { once: true });
    setTimeout(() => resolve(null), 3000);
  });
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.srcdoc = '<script src="/frame.js"></script>';
  document.body.append(frame);
  report.frame = await frameReport;
  await sleep(200);
}

async function main() {
  const report = {};
  const mode = JSON.parse(await bridge.invoke("mode", "{}"));
  report.mode = mode;
  report.userAgent = navigator.userAgent;
  report.origin = location.origin;
  if (mode.name === "drag") {
    // The whole page is a title bar: press to move the window, double-click to maximize.
    document.body.style.height = "100vh";
    document.body.style.margin = "0";
    document.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      if (event.detail === 2) bridge.invoke("plugin:window|internal_toggle_maximize", "{}");
      else bridge.invoke("plugin:window|start_dragging", "{}");
    });
    await bridge.invoke("ready", "{}");
    return;
  }
  if (mode.name === "storage") {
    report.stored = localStorage.getItem("probe-value");
    localStorage.setItem("probe-value", mode.value);
    await sleep(1500);  // let the engine write it out
  } else {
    await bridgeChecks(report);
  }
  document.getElementById("status").textContent = "done";
  await bridge.invoke("report", JSON.stringify(report));
}

main().catch((error) => bridge.invoke("report", JSON.stringify({ failed: String(error) })));
