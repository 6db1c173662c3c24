// CORS, HTTPS with the test CA and the command-line start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startPanelServer } from './server.mjs';
import { request } from './lib/client.mjs';

let panel;

before(async () => {
  panel = await startPanelServer({ httpPort: 0, httpsPort: 0 });
});
after(() => panel.stop());

describe('CORS', () => {
  const origins = [
    { origin: 'tessaline://app', allowed: true },
    { origin: 'http://localhost:5173', allowed: true },
    { origin: 'http://127.0.0.1:4173', allowed: true },
    { origin: 'http://[::1]:5173', allowed: true },
    { origin: 'https://evil.example', allowed: false },
    { origin: 'http://192.168.1.5:5173', allowed: false },
    { origin: 'null', allowed: false },
    { origin: 'file://', allowed: false },
  ];
  // Error replies need the header too, or the page cannot read their status.
  const requests = [
    { name: 'success', path: '/api/v1/public/branding' },
    { name: '401', path: '/client-portal/subscription' },
    { name: '404', path: '/client-portal/nowhere' },
  ];
  for (const { origin, allowed } of origins) {
    test(`${origin} is ${allowed ? 'reflected' : 'not allowed'}`, async () => {
      for (const r of requests) {
        const res = await request(`${panel.httpOrigin}${r.path}`, { headers: { Origin: origin } });
        assert.equal(res.headers['access-control-allow-origin'], allowed ? origin : undefined, r.name);
      }
      const pre = await request(`${panel.httpOrigin}/client-portal/devices`, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,x-device-id' },
      });
      assert.equal(pre.status, 204);
      assert.deepEqual(panel.requests({ path: '/client-portal/devices' }).filter((r) => r.method === 'OPTIONS'), []);
      assert.ok(panel.requests({ path: '/client-portal/devices', preflights: true }).some((r) => r.preflight));
      assert.equal(pre.headers['access-control-allow-origin'], allowed ? origin : undefined);
      if (allowed) assert.equal(pre.headers['access-control-allow-headers'], 'authorization,x-device-id');
    });
  }

  test('scripted error replies carry the header too', async () => {
    panel.script({ path: '/client-portal/servers', status: 500, body: { detail: 'boom' } });
    const res = await request(`${panel.httpOrigin}/client-portal/servers`, { headers: { Origin: 'tessaline://app' } });
    assert.equal(res.status, 500);
    assert.equal(res.headers['access-control-allow-origin'], 'tessaline://app');
  });
});

describe('HTTPS', () => {
  for (const host of ['127.0.0.1', 'localhost']) {
    test(`the test CA verifies the server as ${host}`, async () => {
      const res = await request(`https://${host}:${panel.httpsPort}/api/v1/public/branding`, { ca: panel.caCert });
      assert.equal(res.status, 200);
    });
  }

  test('without the test CA the certificate is refused', async () => {
    await assert.rejects(request(`${panel.httpsOrigin}/api/v1/public/branding`), /self.signed|unable to (get|verify)/i);
  });
});

describe('command line', () => {
  test('refuses to listen beyond loopback', async () => {
    await assert.rejects(startPanelServer({ httpPort: 0, httpsPort: 0, host: '0.0.0.0' }), /loopback/);
  });

  test('--port 0 prints the chosen ports as one JSON line and serves on them', async () => {
    const script = fileURLToPath(new URL('./server.mjs', import.meta.url));
    const child = spawn(process.execPath, [script, '--port', '0', '--demo'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    // Both waits are bounded: a server that never answers fails the test instead of hanging it.
    const within = (promise, ms, what) =>
      Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms).unref())]);
    try {
      const line = await within(
        new Promise((resolve, reject) => {
          createInterface({ input: child.stdout }).once('line', resolve);
          exited.then((code) => reject(new Error(`exited with ${code}`)));
        }),
        20_000,
        'first line',
      );
      const info = JSON.parse(line);
      assert.equal(info.event, 'listening');
      assert.equal(info.demo, true);
      assert.ok(info.http_port > 0 && info.https_port > 0);
      const res = await request(`${info.https_origin}/__control/health`, { ca: panel.caCert });
      assert.equal(res.json.http_port, info.http_port);
    } finally {
      child.kill('SIGTERM');
    }
    try {
      assert.equal(await within(exited, 10_000, 'exit'), 0);
    } finally {
      child.kill('SIGKILL');  // nothing is left behind, whatever happened
    }
  });
});
