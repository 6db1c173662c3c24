// Accounts, sessions, slots and tunnel configurations of the stand-in panel.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPanelServer } from './server.mjs';
import { clientFor } from './lib/client.mjs';

let panel;
let call;

before(async () => {
  panel = await startPanelServer({ httpPort: 0, httpsPort: 0 });
  call = clientFor(panel.httpOrigin);
});
after(() => panel.stop());
beforeEach(() => panel.reset());

const DEVICE_A = '6f1c2d3e-4a5b-4c6d-8e7f-001122334455';
const DEVICE_B = '0a9b8c7d-6e5f-4a3b-9c1d-aabbccddeeff';

async function signIn(identifier, password) {
  const res = await call('/client-portal/auth/login', { method: 'POST', body: { identifier, email: identifier, password } });
  assert.equal(res.status, 200, res.text);
  return res.json.access_token;
}

function authed(token, deviceId) {
  return { Authorization: `Bearer ${token}`, ...(deviceId ? { 'X-Device-Id': deviceId } : {}) };
}

describe('password sign-in', () => {
  const cases = [
    { name: 'e-mail and password', body: { email: 'demo@tessaline.test', password: 'demo-password-1' }, status: 200 },
    { name: 'user name as identifier', body: { identifier: 'DEMO', email: 'DEMO', password: 'demo-password-1' }, status: 200 },
    { name: 'wrong password', body: { email: 'demo@tessaline.test', password: 'nope-nope' }, status: 401 },
    { name: 'unknown account', body: { email: 'nobody@tessaline.test', password: 'whatever1' }, status: 401 },
    { name: 'locked account', body: { email: 'locked@tessaline.test', password: 'locked-password-1' }, status: 423 },
    { name: 'no password', body: { email: 'demo@tessaline.test' }, status: 400 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const res = await call('/client-portal/auth/login', { method: 'POST', body: c.body });
      assert.equal(res.status, c.status, res.text);
      if (c.status === 200) {
        assert.ok(res.json.access_token);
        assert.equal(res.json.expires_in, 3600);
        assert.equal(res.json.user.username, 'demo');
      } else {
        assert.equal(typeof res.json.detail, 'string');
      }
      if (c.status === 423) assert.match(res.headers['retry-after'], /^\d+$/);
    });
  }

  test('repeated wrong passwords lock the account, the right one then gets 423', async () => {
    const wrong = { email: 'demo@tessaline.test', password: 'wrong-one' };
    for (let i = 0; i < 5; i += 1) {
      assert.equal((await call('/client-portal/auth/login', { method: 'POST', body: wrong })).status, 401);
    }
    const res = await call('/client-portal/auth/login', { method: 'POST', body: { ...wrong, password: 'demo-password-1' } });
    assert.equal(res.status, 423);
    assert.ok(Number(res.headers['retry-after']) > 0);
  });

  test('registration signs in, a taken name is refused with a detail', async () => {
    const body = { username: 'newbie', password: 'long-enough-1' };
    const first = await call('/client-portal/auth/register', { method: 'POST', body });
    assert.equal(first.status, 201, first.text);
    const me = await call('/client-portal/auth/me', { headers: authed(first.json.access_token) });
    assert.equal(me.json.username, 'newbie');
    const again = await call('/client-portal/auth/register', { method: 'POST', body });
    assert.equal(again.status, 400);
    assert.match(again.json.detail, /taken/);
  });
});

describe('automatic accounts', () => {
  async function bootstrap(deviceId = DEVICE_A) {
    const res = await call('/client-portal/auth/auto/bootstrap', {
      method: 'POST',
      headers: { 'X-Client-App': 'tessaline', 'X-Client-Platform': 'windows' },
      body: { device_id: deviceId },
    });
    assert.equal(res.status, 201, res.text);
    return res.json;
  }

  test('bootstrap gives token, device key and a recovery code; resume needs key and the same installation', async () => {
    const account = await bootstrap();
    assert.ok(account.access_token && account.device_key);
    assert.ok(account.recovery_code.length >= 24);
    const state = panel.model.users.get(account.user.id);
    assert.equal(state.platform, 'windows');
    assert.equal(state.device_id, DEVICE_A);

    const resume = (key, deviceId) =>
      call('/client-portal/auth/auto/resume', { method: 'POST', headers: { 'X-App-Device-Key': key }, body: { device_id: deviceId } });
    assert.equal((await resume(account.device_key, DEVICE_A)).status, 200);
    assert.equal((await resume(account.device_key, DEVICE_B)).status, 403);
    assert.equal((await resume('dk_unknown', DEVICE_A)).status, 401);
  });

  test('recovery moves the account: new secrets, old key and token stop working', async () => {
    const account = await bootstrap();
    const bad = await call('/client-portal/auth/auto/recover', {
      method: 'POST',
      body: { device_id: DEVICE_B, recovery_code: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF' },
    });
    assert.equal(bad.status, 400);
    const res = await call('/client-portal/auth/auto/recover', {
      method: 'POST',
      body: { device_id: DEVICE_B, recovery_code: `  ${account.recovery_code.toLowerCase()} ` },
    });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.user.id, account.user.id);
    assert.notEqual(res.json.device_key, account.device_key);
    assert.notEqual(res.json.recovery_code, account.recovery_code);
    assert.equal((await call('/client-portal/subscription', { headers: authed(account.access_token) })).status, 401);
    const oldKey = await call('/client-portal/auth/auto/resume', {
      method: 'POST',
      headers: { 'X-App-Device-Key': account.device_key },
      body: { device_id: DEVICE_A },
    });
    assert.equal(oldKey.status, 401);
  });

  test('too many wrong recovery codes answer 429', async () => {
    const body = { device_id: DEVICE_B, recovery_code: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF' };
    const statuses = [];
    for (let i = 0; i < 6; i += 1) statuses.push((await call('/client-portal/auth/auto/recover', { method: 'POST', body })).status);
    assert.deepEqual(statuses, [400, 400, 400, 400, 400, 429]);
  });
});

describe('slots, switching and configurations', () => {
  test('one slot per installation, the plan limit answers 409 device_limit', async () => {
    const token = await signIn('free@tessaline.test', 'free-password-1');
    const create = (deviceId) =>
      call('/client-portal/devices', { method: 'POST', headers: authed(token, deviceId), body: { label: 'Windows 4455' } });
    const first = await create(DEVICE_A);
    assert.equal(first.status, 201);
    const again = await create(DEVICE_A);
    assert.equal(again.status, 200);
    assert.equal(again.json.id, first.json.id);
    const other = await create(DEVICE_B);
    assert.equal(other.status, 409);
    assert.match(other.json.detail, /device_limit/);
  });

  test('a slot of another installation is refused in both clients\' forms until released', async () => {
    const token = await signIn('demo', 'demo-password-1');
    const slot = (await call('/client-portal/devices', { method: 'POST', headers: authed(token, DEVICE_A), body: { label: 'A' } })).json;
    const listed = await call('/client-portal/devices', { headers: authed(token, DEVICE_B) });
    assert.equal(listed.json.find((d) => d.id === slot.id).is_bound, true);

    const fromB = await call(`/client-portal/devices/${slot.id}/config/1`, { headers: authed(token, DEVICE_B) });
    assert.equal(fromB.status, 403);
    assert.equal(fromB.json.detail.code, 'DEVICE_NOT_AUTHORIZED');
    assert.equal(fromB.json.detail.slot_id, slot.id);
    assert.ok(fromB.text.includes('device_not_authorized'));

    const released = await call(`/client-portal/devices/${slot.id}/release`, { method: 'POST', headers: authed(token, DEVICE_B), body: {} });
    assert.equal(released.status, 200);
    assert.equal((await call(`/client-portal/devices/${slot.id}/config/1`, { headers: authed(token, DEVICE_B) })).status, 200);
    assert.equal((await call(`/client-portal/devices/${slot.id}/config/1`, { headers: authed(token, DEVICE_A) })).status, 403);
  });

  const configCases = [
    { server: 1, type: 'wireguard', amnezia: false },
    { server: 2, type: 'amneziawg', amnezia: true },
  ];
  for (const c of configCases) {
    test(`switch and configuration for a ${c.type} server`, async () => {
      const token = await signIn('demo', 'demo-password-1');
      const headers = authed(token, DEVICE_A);
      const slot = (await call('/client-portal/devices', { method: 'POST', headers, body: { label: 'W' } })).json;
      const switched = await call(`/client-portal/devices/${slot.id}/switch-server`, { method: 'POST', headers, body: { server_id: c.server } });
      assert.equal(switched.status, 200);
      assert.equal(switched.json.active_server_id, c.server);
      assert.deepEqual(switched.json.servers.map((s) => [s.server_id, s.is_active, s.server_type]), [[c.server, true, c.type]]);

      const config = await call(`/client-portal/devices/${slot.id}/config/${c.server}`, { headers });
      assert.equal(config.status, 200);
      const text = config.json.config_text;
      assert.match(text, /^\[Interface\]\nPrivateKey = [A-Za-z0-9+/]{43}=\nAddress = 10\.70\.\d+\.\d+\/32\nDNS = 10\.70\.\d+\.1\n/);
      assert.match(text, /\nEndpoint = 203\.0\.113\.\d+:51820\n/);
      assert.equal(/\nJc = \d+\n/.test(text), c.amnezia);
    });
  }

  test('switch cooldown answers 429 with Retry-After', async () => {
    await fetch(`${panel.httpOrigin}/__control/config`, { method: 'PUT', body: JSON.stringify({ switchCooldownSeconds: 30 }) });
    const token = await signIn('demo', 'demo-password-1');
    const headers = authed(token, DEVICE_A);
    const slot = (await call('/client-portal/devices', { method: 'POST', headers, body: { label: 'W' } })).json;
    const sw = () => call(`/client-portal/devices/${slot.id}/switch-server`, { method: 'POST', headers, body: { server_id: 1 } });
    assert.equal((await sw()).status, 200);
    const second = await sw();
    assert.equal(second.status, 429);
    assert.ok(Number(second.headers['retry-after']) > 0);
  });

  test('an expired plan gets no servers and no configuration', async () => {
    const token = await signIn('expired', 'expired-password-1');
    const sub = await call('/client-portal/subscription', { headers: authed(token) });
    assert.equal(sub.json.status, 'expired');
    assert.equal(sub.json.is_expired, true);
    const servers = await call('/client-portal/servers', { headers: authed(token) });
    assert.equal(servers.status, 403);
    assert.match(servers.json.detail, /has expired/);
  });
});
