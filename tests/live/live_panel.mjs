#!/usr/bin/env node
// The stand-in panel with its servers on real WireGuard peers in the server namespace of a
// live_net.sh network: the panel runs in this process and each of its servers' peers knows a
// slot's key before that slot's configuration is handed out.
//
//   node live_panel.mjs --net-dir <dir> [--servers 1,3] [panel options of server.mjs]
//
// Every WireGuard or AmneziaWG server N (or those listed) gets the endpoint
// <server address>:<51820+N> and a peer "tp<suffix><N>" with the server's keys and the tunnel
// address 10.70.N.1/24. Prints the panel's "listening" line once the peers run; SIGTERM or
// SIGINT stop the peers (all at once) and the panel.
// AmneziaWG servers run as plain WireGuard peers: no AmneziaWG implementation is packaged here.
import { execFile } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { parseArgs, startFailure, startPanelServer } from '../panel/server.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const netScript = join(here, 'live_net.sh');

function takeOption(args, name) {
  const at = args.indexOf(name);
  if (at < 0) return undefined;
  const [, value] = args.splice(at, 2);
  return value;
}

const args = process.argv.slice(2);
const netDir = takeOption(args, '--net-dir');
const only = takeOption(args, '--servers')?.split(',').map(Number);
let panelOptions;
try {
  panelOptions = parseArgs(args);
} catch (err) {
  panelOptions = { error: err.message };
}
if (!netDir || panelOptions.error) {
  if (panelOptions.error) console.error(`live_panel: ${panelOptions.error}`);
  console.error('usage: live_panel.mjs --net-dir <dir> [--servers 1,3] [--http-port N] [--https-port N] [--demo] [--state FILE]');
  process.exit(2);
}
const net = Object.fromEntries(
  readFileSync(join(netDir, 'net.env'), 'utf8')
    .split('\n')
    .filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
);

const running = new Map(); // server id -> { name, publicKey, peers: Map(publicKey -> ipv4) }

function wg(args) {
  return run('wg', args);
}

// A client of the panel becomes a peer. Node hands its children a socket, not a pipe, which
// wg cannot open as /dev/stdin: the preshared key goes through a private file in the run's folder.
async function addClient(peerName, p) {
  const file = join(netDir, `client-${process.pid}-${p.public_key.replace(/[^A-Za-z0-9]/g, '')}.conf`);
  writeFileSync(file, `[Peer]\nPublicKey = ${p.public_key}\nPresharedKey = ${p.preshared_key}\nAllowedIPs = ${p.ipv4}/32\n`, {
    mode: 0o600,
  });
  try {
    await wg(['addconf', peerName, file]);
  } finally {
    rmSync(file, { force: true });
  }
}

async function startPeer(server) {
  const name = `tp${net.SUFFIX}${server.id}`;
  const child = execFile(netScript, ['peer', netDir, name, String(server.listen_port), `10.70.${server.id % 250}.1/24`]);
  child.stdin.end(`[Interface]\nPrivateKey = ${server.keys.privateKey}\n`);
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  if (code !== 0) throw new Error(`peer ${name}: ${stderr.trim()}`);
  return { name, publicKey: server.keys.publicKey, peers: new Map() };
}

function stopPeers(names) {
  return names.length ? run(netScript, ['peer-stop', netDir, ...names]) : Promise.resolve();
}

const wanted = (server) => (server.server_type === 'wireguard' || server.server_type === 'amneziawg') && (!only || only.includes(server.id));

// Brings one server's peer in line with the panel: started with the server's keys, and
// holding exactly the slots' peers.
async function syncServer(panel, server) {
  if (!wanted(server)) return;
  let peer = running.get(server.id);
  // A panel reset makes new keys: the peer starts over with them.
  if (peer && peer.publicKey !== server.keys.publicKey) {
    await stopPeers([peer.name]);
    running.delete(server.id);
    peer = undefined;
  }
  if (!peer) {
    server.endpoint_host = net.PEER_ADDR;
    server.listen_port = 51820 + server.id;
    server.endpoint = `${server.endpoint_host}:${server.listen_port}`;
    peer = await startPeer(server);
    running.set(server.id, peer);
  }
  const clients = new Map(
    panel.model.serverPeers(server).map((p) => [p.publicKey, { public_key: p.publicKey, preshared_key: p.presharedKey, ipv4: p.ipv4 }]),
  );
  for (const [key, p] of clients) {
    if (peer.peers.get(key) === p.ipv4) continue;
    await addClient(peer.name, p);
    peer.peers.set(key, p.ipv4);
  }
  for (const key of [...peer.peers.keys()]) {
    if (clients.has(key)) continue;
    await wg(['set', peer.name, 'peer', key, 'remove']);
    peer.peers.delete(key);
  }
}

// One change at a time: a request's sync and the periodic one never interleave.
let queue = Promise.resolve();
function serialised(fn) {
  const next = queue.then(fn);
  queue = next.catch(() => {});
  return next;
}

let panel;
const syncOne = (server) => serialised(() => syncServer(panel, server));
try {
  panel = await startPanelServer({ ...panelOptions, serverSide: syncOne });
} catch (err) {
  console.error(`panel: ${startFailure(err)}`);
  process.exit(1);
}

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await panel.stop();
  await queue;
  try {
    await stopPeers([...running.values()].map((p) => p.name));
  } catch {
    // the network's removal ends them anyway
  }
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

// Every server's peer at once, then the panel is announced.
try {
  await serialised(() => Promise.all(panel.model.servers.map((server) => syncServer(panel, server))));
} catch (err) {
  console.error(`live_panel: ${err.message}`);
  await panel.stop();
  await stopPeers([...running.values()].map((p) => p.name)).catch(() => {});
  process.exit(1);
}
console.log(JSON.stringify({ event: 'listening', ...panel.describe() }));

// Changes made through the control API (a reset, a deleted slot) follow within a second.
while (!stopping) {
  await new Promise((resolve) => setTimeout(resolve, 1000));
  if (stopping) break;
  try {
    await serialised(() => Promise.all(panel.model.servers.map((server) => syncServer(panel, server))));
  } catch (error) {
    console.error(`live_panel: ${error.message}`);
  }
}
