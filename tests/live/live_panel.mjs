#!/usr/bin/env node
// Points the stand-in panel's servers at real WireGuard peers in the server namespace of a
// live_net.sh network, and keeps each peer's list of clients in step with the panel's slots.
//
//   node live_panel.mjs --origin http://127.0.0.1:47800 --net-dir <dir> [--servers 1,3]
//
// Every WireGuard or AmneziaWG server N (or those listed) gets the endpoint
// <server address>:<51820+N> and a peer "tp<suffix><N>" with the server's keys and the tunnel
// address 10.70.N.1/24. Prints "ready" once the peers run, then syncs every 500 ms until ended.
// AmneziaWG servers run as plain WireGuard peers: no AmneziaWG implementation is packaged here.
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const netScript = join(here, 'live_net.sh');

function option(name) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

const origin = option('--origin');
const netDir = option('--net-dir');
const only = option('--servers')?.split(',').map(Number);
if (!origin || !netDir) {
  console.error('usage: live_panel.mjs --origin <panel origin> --net-dir <dir> [--servers 1,3]');
  process.exit(2);
}
const net = Object.fromEntries(
  readFileSync(join(netDir, 'net.env'), 'utf8')
    .split('\n')
    .filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
);

async function control(method, path, body) {
  const response = await fetch(`${origin}/__control${path}`, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, body: await response.json().catch(() => null) };
}

// The servers there are: ids counted up until a few in a row are missing.
async function serverSides() {
  const sides = [];
  for (let id = 1, missing = 0; missing < 3 && id < 240; id += 1) {
    if (only && !only.includes(id)) {
      if (id > Math.max(...only)) break;
      continue;
    }
    const side = await control('GET', `/servers/${id}/wireguard`);
    if (side.status !== 200) {
      missing += 1;
      continue;
    }
    missing = 0;
    sides.push(side.body);
  }
  return sides;
}

const running = new Map(); // server id -> { name, publicKey, peers: Map(publicKey -> ipv4) }

function wg(args) {
  execFileSync('wg', args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

// A client of the panel becomes a peer. Node hands its children a socket, not a pipe, which
// wg cannot open as /dev/stdin: the preshared key goes through a private file in the run's folder.
function addClient(peerName, p) {
  const file = join(netDir, `client-${process.pid}.conf`);
  writeFileSync(file, `[Peer]\nPublicKey = ${p.public_key}\nPresharedKey = ${p.preshared_key}\nAllowedIPs = ${p.ipv4}/32\n`, {
    mode: 0o600,
  });
  try {
    wg(['addconf', peerName, file]);
  } finally {
    rmSync(file, { force: true });
  }
}

function startPeer(side) {
  const name = `tp${net.SUFFIX}${side.server_id}`;
  const port = 51820 + side.server_id;
  const conf = `[Interface]\nPrivateKey = ${side.private_key}\n`;
  execFileSync(netScript, ['peer', netDir, name, String(port), `10.70.${side.server_id % 250}.1/24`], {
    input: conf,
    stdio: ['pipe', 'ignore', 'inherit'],
  });
  return { name, publicKey: side.public_key, peers: new Map() };
}

async function sync() {
  for (const side of await serverSides()) {
    let peer = running.get(side.server_id);
    // A panel reset makes new keys: the peer starts over with them.
    if (peer && peer.publicKey !== side.public_key) {
      execFileSync(netScript, ['peer-stop', netDir, peer.name]);
      running.delete(side.server_id);
      peer = undefined;
    }
    if (!peer) {
      await control('PATCH', `/servers/${side.server_id}`, {
        endpoint_host: net.SERVER_ADDR,
        listen_port: 51820 + side.server_id,
      });
      peer = startPeer(side);
      running.set(side.server_id, peer);
    }
    const wanted = new Map(side.peers.map((p) => [p.public_key, p]));
    for (const [key, p] of wanted) {
      if (peer.peers.get(key) === p.ipv4) continue;
      addClient(peer.name, p);
      peer.peers.set(key, p.ipv4);
    }
    for (const key of [...peer.peers.keys()]) {
      if (wanted.has(key)) continue;
      wg(['set', peer.name, 'peer', key, 'remove']);
      peer.peers.delete(key);
    }
  }
}

let stopping = false;
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    stopping = true;
    for (const peer of running.values()) {
      try {
        execFileSync(netScript, ['peer-stop', netDir, peer.name]);
      } catch {
        // the network's removal ends it anyway
      }
    }
    process.exit(0);
  });
}

await sync();
console.log('ready');
while (!stopping) {
  await new Promise((resolve) => setTimeout(resolve, 500));
  try {
    await sync();
  } catch (error) {
    console.error(`live_panel: ${error.message}`);
  }
}
