#!/usr/bin/env node
// Stand-in panel server: the provider's account API over HTTP and HTTPS (test
// CA in certs/), with a control API under /__control for tests.
//
//   node tests/panel/server.mjs [--http-port 47800] [--https-port 47843]
//                               [--port N] [--host 127.0.0.1] [--demo]
//                               [--state FILE] [--allow-origin ORIGIN]...
//
// Prints one JSON line with the chosen ports on stdout once listening. With --state the
// model is read from FILE when it exists and written back to it after every change.
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { PanelModel } from './lib/model.mjs';
import { ScriptBook } from './lib/scripts.mjs';
import { RequestLog } from './lib/request-log.mjs';
import { createHandler } from './lib/app.mjs';
import { SEED_ACCOUNTS } from './lib/seed.mjs';
import { StateSaver, readState } from './lib/state-file.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const CERT_DIR = join(here, 'certs');
export const CA_CERT_PATH = join(CERT_DIR, 'ca.pem');
export { SEED_ACCOUNTS };

export const DEFAULT_HTTP_PORT = 47800;
export const DEFAULT_HTTPS_PORT = 47843;

// Starts both listeners. Resolves to a handle with the ports, origins, the
// model and direct control functions; `stop()` closes everything.
// `stateFile` keeps the model between runs. `serverSide(server)`, when given, is awaited
// before a slot's configuration for that server is handed out or its switch answered:
// whoever runs the real servers adds the slot's peer there first.
export async function startPanelServer({
  httpPort = DEFAULT_HTTP_PORT,
  httpsPort = DEFAULT_HTTPS_PORT,
  host = '127.0.0.1',
  demo = false,
  allowOrigins = [],
  stateFile = null,
  serverSide = null,
} = {}) {
  // The control API has no login: keep the server on loopback.
  if (!isLoopbackHost(host)) throw new Error(`refusing to listen on ${host}: loopback addresses only`);
  const model = new PanelModel({ demo });
  if (stateFile) {
    const saved = readState(stateFile);
    if (saved) {
      try {
        model.restore(saved);
      } catch (err) {
        throw new Error(`cannot use the panel state ${stateFile}: ${err.message}`);
      }
    }
  }
  const saver = stateFile ? new StateSaver(stateFile, model) : null;
  model.onChange = () => saver?.schedule();
  const panel = {
    model,
    serverSide: serverSide ?? (async () => {}),
    scripts: new ScriptBook(),
    log: new RequestLog(),
    extraOrigins: [...allowOrigins],
    origins: { http: '', https: '' },
  };
  panel.resetAll = ({ demo: nextDemo } = {}) => {
    panel.model.reset({ demo: nextDemo ?? panel.model.demo });
    panel.scripts.clear();
    panel.log.clear();
  };
  panel.describe = () => ({
    http_port: ports.http,
    https_port: ports.https,
    http_origin: panel.origins.http,
    https_origin: panel.origins.https,
    ca_cert: CA_CERT_PATH,
    demo: panel.model.demo,
  });

  const handler = createHandler(panel);
  const tls = { key: readFileSync(join(CERT_DIR, 'server.key')), cert: readFileSync(join(CERT_DIR, 'server.pem')) };
  // Any request may change the model (a fetched configuration records its handshake).
  const handle = (listener) => (req, res) => {
    res.on('close', () => model.onChange());
    handler(req, res, listener);
  };
  const httpServer = http.createServer(handle('http'));
  const httpsServer = https.createServer(tls, handle('https'));
  const sockets = new Set();
  for (const server of [httpServer, httpsServer]) {
    server.on('connection', (socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
    server.on('secureConnection', (socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
  }

  const ports = { http: null, https: null };
  try {
    ports.http = await listen(httpServer, httpPort, host);
    ports.https = await listen(httpsServer, httpsPort, host);
  } catch (err) {
    httpServer.close();
    httpsServer.close();
    throw err;
  }
  const urlHost = host.includes(':') ? `[${host}]` : host;
  panel.origins.http = `http://${urlHost}:${ports.http}`;
  panel.origins.https = `https://${urlHost}:${ports.https}`;

  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    panel.model.stopTimers();
    saver?.flush();
    const closing = [httpServer, httpsServer].map((s) => new Promise((resolve) => s.close(() => resolve())));
    for (const socket of sockets) socket.destroy();
    await Promise.all(closing);
  };

  return {
    httpPort: ports.http,
    httpsPort: ports.https,
    httpOrigin: panel.origins.http,
    httpsOrigin: panel.origins.https,
    caCertPath: CA_CERT_PATH,
    caCert: readFileSync(CA_CERT_PATH, 'utf8'),
    model: panel.model,
    seeded: SEED_ACCOUNTS,
    // Direct forms of the control API for tests in the same process.
    script: (spec) => (Array.isArray(spec) ? spec : [spec]).map((s) => panel.scripts.add(s)),
    clearScripts: () => panel.scripts.clear(),
    requests: (filter) => panel.log.list(filter),
    clearRequests: () => panel.log.clear(),
    reset: (options) => panel.resetAll(options),
    describe: panel.describe,
    stop,
  };
}

// What a failed start tells its user: a taken port by its number.
export function startFailure(err) {
  if (err.code === 'EADDRINUSE') return `cannot listen: port ${err.port} on ${err.address} is in use by another program`;
  if (err.code) return `cannot listen: ${err.message}`;
  return err.message;
}

export function isLoopbackHost(host) {
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen(port, host, () => {
      server.off('error', onError);
      resolve(server.address().port);
    });
  });
}

export function parseArgs(argv) {
  const options = { httpPort: DEFAULT_HTTP_PORT, httpsPort: DEFAULT_HTTPS_PORT, host: '127.0.0.1', demo: false, allowOrigins: [] };
  const takePort = (flag, value) => {
    const port = Number(value);
    if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`${flag} needs a port number (0 for any)`);
    return port;
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      i += 1;
      return argv[i];
    };
    switch (arg) {
      case '--http-port': options.httpPort = takePort(arg, next()); break;
      case '--https-port': options.httpsPort = takePort(arg, next()); break;
      case '--port': {
        const port = takePort(arg, next());
        if (port !== 0) throw new Error('--port takes only 0 (both listeners on free ports)');
        options.httpPort = 0;
        options.httpsPort = 0;
        break;
      }
      case '--host': options.host = next(); break;
      case '--demo': options.demo = true; break;
      case '--state': options.stateFile = next(); break;
      case '--allow-origin': options.allowOrigins.push(next()); break;
      case '--help':
      case '-h':
        options.help = true;
        break;
      default:
        throw new Error(`unknown argument: ${arg}`);
    }
  }
  return options;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`panel: ${err.message}\n`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write('usage: server.mjs [--http-port N] [--https-port N] [--port 0] [--host H] [--demo] [--state FILE] [--allow-origin O]...\n');
    return;
  }
  let handle;
  try {
    handle = await startPanelServer(options);
  } catch (err) {
    process.stderr.write(`panel: ${startFailure(err)}\n`);
    process.exit(1);
  }
  process.stdout.write(`${JSON.stringify({ event: 'listening', ...handle.describe() })}\n`);
  const shutdown = () => handle.stop().then(() => process.exit(0));
  process.on('SIGINT', shutdown);
  process.on('SIGTERM', shutdown);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main();
}
