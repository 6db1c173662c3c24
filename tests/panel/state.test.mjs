// The panel kept between runs (--state) and the server side told of a slot's peer before its
// configuration is handed out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPanelServer } from './server.mjs';
import { clientFor } from './lib/client.mjs';
import { PanelModel } from './lib/model.mjs';

const DEVICE = '0b7e6d5c-4b3a-4291-8f7e-6d5c4b3a2910';
const serverScript = fileURLToPath(new URL('./server.mjs', import.meta.url));

let dir;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'panel-state-'));
});
after(() => rmSync(dir, { recursive: true, force: true }));

async function withPanel(options, body) {
  const panel = await startPanelServer({ httpPort: 0, httpsPort: 0, ...options });
  try {
    return await body(panel, clientFor(panel.httpOrigin));
  } finally {
    await panel.stop();
  }
}

const headers = (token) => ({ Authorization: `Bearer ${token}`, 'X-Device-Id': DEVICE, 'X-Client-App': 'tessaline' });

test('each new demo panel gives its first new account a reference of its own', () => {
  const ids = Array.from({ length: 5 }, () => new PanelModel({ demo: true }).newUser({}).id);
  assert.ok(new Set(ids).size > 1, `the same reference every time: ${ids}`);
  assert.equal(new PanelModel().newUser({}).id, new PanelModel().newUser({}).id, 'the test panel stays the same');
});

describe('state file', () => {
  test('a restart keeps the account, its device key, slot, balance and help-desk thread', async () => {
    const stateFile = join(dir, 'kept', 'panel.json');
    const first = await withPanel({ demo: true, stateFile }, async (panel, call) => {
      const boot = await call('/client-portal/auth/auto/bootstrap', {
        method: 'POST',
        headers: { 'X-Client-App': 'tessaline', 'X-Client-Platform': 'windows' },
        body: { device_id: DEVICE },
      });
      assert.equal(boot.status, 201, boot.text);
      const h = headers(boot.json.access_token);
      const slot = await call('/client-portal/devices', { method: 'POST', headers: h, body: { label: 'Desk' } });
      assert.equal(slot.status, 201, slot.text);
      const config = await call(`/client-portal/devices/${slot.json.id}/config/1`, { headers: h });
      assert.equal(config.status, 200, config.text);
      const sent = await call('/client-portal/support/send', { method: 'POST', headers: h, body: { subject: 'Hello', message: 'Kept?' } });
      assert.equal(sent.status, 201, sent.text);
      const user = panel.model.users.get(boot.json.user.id);
      panel.model.credit(user, 700, 'adjustment', 'test credit');
      return { key: boot.json.device_key, userId: boot.json.user.id, config: config.json.config_text, slotId: slot.json.id };
    });

    assert.equal(statSync(stateFile).mode & 0o777, 0o600);
    assert.deepEqual(readdirSync(join(dir, 'kept')), ['panel.json']);

    await withPanel({ demo: true, stateFile }, async (panel, call) => {
      const resumed = await call('/client-portal/auth/auto/resume', {
        method: 'POST',
        headers: { 'X-App-Device-Key': first.key, 'X-Client-App': 'tessaline' },
        body: { device_id: DEVICE },
      });
      assert.equal(resumed.status, 200, resumed.text);
      assert.equal(resumed.json.user.id, first.userId);
      const h = headers(resumed.json.access_token);
      const devices = await call('/client-portal/devices', { headers: h });
      assert.deepEqual(devices.json.map((d) => d.id), [first.slotId]);
      // The same keys on both ends: the configuration handed out before still works.
      const config = await call(`/client-portal/devices/${first.slotId}/config/1`, { headers: h });
      assert.equal(config.json.config_text, first.config);
      const balance = await call('/client-portal/payments/balance', { headers: h });
      assert.equal(balance.json.available_minor, 700);
      const threads = await call('/client-portal/support/messages', { headers: h });
      assert.ok(threads.json.some((t) => t.subject === 'Hello' && t.message === 'Kept?'), threads.text);
      // A new account after the restart does not reuse an id.
      const other = await call('/client-portal/auth/register', { method: 'POST', body: { username: 'later', password: 'long-enough-1' } });
      assert.ok(other.json.user.id > first.userId);
      assert.equal(panel.model.users.size, 4 + 2);
    });
  });

  test('a damaged state file stops the start with its name and is left as it was', async () => {
    const stateFile = join(dir, 'damaged.json');
    writeFileSync(stateFile, '{"version": 1, "users": [');
    await assert.rejects(startPanelServer({ httpPort: 0, httpsPort: 0, stateFile }), (err) => err.message.includes(stateFile));
    assert.equal(readFileSync(stateFile, 'utf8'), '{"version": 1, "users": [');
  });

  test('without a state file every start begins from the seed', async () => {
    const ids = [];
    for (let i = 0; i < 2; i += 1) {
      await withPanel({}, async (_panel, call) => {
        const res = await call('/client-portal/auth/register', { method: 'POST', body: { username: 'again', password: 'long-enough-1' } });
        assert.equal(res.status, 201, res.text);
        ids.push(res.json.user.id);
      });
    }
    assert.equal(ids[0], ids[1]);
  });
});

describe('server side', () => {
  test('a slot\'s peer is on the server before its switch or configuration is answered', async () => {
    const seen = [];
    const serverSide = async (server) => {
      await new Promise((resolve) => setTimeout(resolve, 100));
      seen.push({ server: server.id, peers: panel.model.serverPeers(server).map((p) => p.publicKey) });
    };
    let panel;
    await withPanel({ serverSide }, async (started, call) => {
      panel = started;
      const login = await call('/client-portal/auth/login', { method: 'POST', body: { identifier: 'demo', password: 'demo-password-1' } });
      const h = headers(login.json.access_token);
      const slot = await call('/client-portal/devices', { method: 'POST', headers: h, body: { label: 'Desk' } });
      const switched = await call(`/client-portal/devices/${slot.json.id}/switch-server`, { method: 'POST', headers: h, body: { server_id: 3 } });
      assert.equal(switched.status, 200, switched.text);
      assert.equal(seen.length, 1);
      const config = await call(`/client-portal/devices/${slot.json.id}/config/1`, { headers: h });
      assert.equal(config.status, 200, config.text);
      const peerKey = panel.model.devices.get(slot.json.id).peers.find((p) => p.server_id === 1).publicKey;
      assert.deepEqual(seen.map((s) => s.server), [3, 1]);
      assert.ok(seen[1].peers.includes(peerKey));
    });
  });
});

describe('start-up failure', () => {
  test('a taken port ends the program at once with the port in its message', async () => {
    const blocker = createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    const { port } = blocker.address();
    try {
      const started = Date.now();
      const child = spawn(process.execPath, [serverScript, '--http-port', String(port), '--https-port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      const code = await new Promise((resolve) => child.on('exit', resolve));
      assert.equal(code, 1);
      assert.match(stderr, new RegExp(`port ${port} on 127\\.0\\.0\\.1 is in use`));
      assert.ok(Date.now() - started < 10000);
    } finally {
      blocker.close();
    }
  });
});
