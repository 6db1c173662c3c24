// Drives a running tessaline-tunneld through its socket as the window's soak does, but quickly:
// each round asks for the status a number of times, connects (to one of three tunnels in turn),
// asks for the status while connected (traffic samples arrive meanwhile), then disconnects.
// Every 25 rounds it prints the service's anonymous memory (when given its pid).
//
// Usage: node drive_service.mjs <socket path> <rounds> [service pid]
//        [status requests per round, default 20] [seconds connected per round, default 0.5]
import { readFileSync } from "node:fs";
import net from "node:net";

const [address, roundsText, pid, statusText = "20", connectedText = "0.5"] = process.argv.slice(2);
if (!address || !roundsText) {
  console.error("usage: node drive_service.mjs <socket path> <rounds> [service pid] [statuses] [seconds]");
  process.exit(2);
}
const rounds = Number(roundsText);
const statusesPerRound = Number(statusText);
const connectedMs = Number(connectedText) * 1000;
const conf =
  "[Interface]\nPrivateKey = cBenchPrivateKeyNeverToBeLoggedAAAAAAAAAAAA=\nAddress = 10.8.0.2/32\n\n" +
  "[Peer]\nPublicKey = peerkey=\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0\n";
const names = ["Frankfurt", "Tokyo #2", "Amsterdam"];

// The service may still be binding its socket: tried for up to 20 s.
async function connectToService() {
  for (let attempt = 0; ; attempt += 1) {
    const socket = net.createConnection(address);
    try {
      await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
      return socket;
    } catch (error) {
      socket.removeAllListeners("close");
      socket.destroy();
      if (attempt >= 200) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}
const socket = await connectToService();
let buffered = "";
let waiting = null; // { test, resolve }
socket.on("data", (chunk) => {
  buffered += chunk;
  let end;
  while ((end = buffered.indexOf("\n")) >= 0) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (waiting && waiting.test(message)) {
      const { resolve } = waiting;
      waiting = null;
      resolve(message);
    }
  }
});
socket.on("close", () => {
  console.error("the service closed the connection");
  process.exit(1);
});

let nextId = 0;
function send(request) {
  nextId += 1;
  socket.write(`${JSON.stringify({ kind: "request", request_id: nextId, request })}\n`);
  return nextId;
}
// A generous limit: a loaded machine is slow, and only a hung service should end the run.
function until(test, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer within the limit")), limitMs);
    waiting = { test, resolve: (m) => (clearTimeout(timer), resolve(m)) };
  });
}
const answerTo = (id) => (m) => m.kind === "response" && m.request_id === id;
const stateIs = (state) => (m) => m.kind === "event" && m.event.event === "state_changed" && m.event.state === state;
async function status() {
  const id = send({ op: "status" });
  await until(answerTo(id));
}
function anonymousKib() {
  if (!pid) return "";
  const line = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").split("\n").find((l) => l.startsWith("Anonymous:"));
  return line ? line.split(/\s+/)[1] : "";
}

await until(answerTo(send({ op: "hello" })));
console.log("round  anonymous_kib  time");
for (let round = 0; round <= rounds; round += 1) {
  if (round % 25 === 0) console.log(`${round}  ${anonymousKib()}  ${new Date().toISOString().slice(11, 19)}`);
  if (round === rounds) break;
  for (let i = 0; i < statusesPerRound; i += 1) await status();
  const tunnel = { type: "wire_guard", flavor: "standard", name: names[round % 3], conf, panel_host: null };
  const connected = until(stateIs("connected"));
  send({ op: "connect", tunnel });
  await connected;
  for (const end = Date.now() + connectedMs; Date.now() < end; ) {
    await status();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const disconnected = until(stateIs("disconnected"));
  send({ op: "disconnect" });
  await disconnected;
}
socket.removeAllListeners("close");
socket.destroy();
