// Scripted replies, the request log and reset of the control API.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPanelServer } from './server.mjs';
import { clientFor } from './lib/client.mjs';

let panel;
let call;
const control = (path, options) => call(`/__control${path}`, options);

before(async () => {
  panel = await startPanelServer({ httpPort: 0, httpsPort: 0 });
  call = clientFor(panel.httpOrigin);
});
after(() => panel.stop());
beforeEach(() => control('/reset', { method: 'POST' }));

const BRANDING = '/api/v1/public/branding';

describe('scripted replies', () => {
  test('status, body and headers for the next matching request, then the model again', async () => {
    const added = await control('/scripts', {
      method: 'POST',
      body: { method: 'GET', path: BRANDING, status: 503, body: { detail: 'maintenance' }, headers: { 'Retry-After': '7' } },
    });
    assert.equal(added.status, 201);
    const first = await call(BRANDING);
    assert.deepEqual([first.status, first.json, first.headers['retry-after']], [503, { detail: 'maintenance' }, '7']);
    const second = await call(BRANDING);
    assert.equal(second.status, 200);
    assert.equal(second.json.branding_app_name, 'Tessaline');
  });

  const matching = [
    { name: 'times 2 applies twice', script: { path: BRANDING, status: 500, times: 2 }, statuses: [500, 500, 200] },
    { name: 'persistent applies until cleared', script: { path: BRANDING, status: 418, persistent: true }, statuses: [418, 418, 418] },
    { name: 'another method does not match', script: { method: 'POST', path: BRANDING, status: 500 }, statuses: [200, 200, 200] },
    { name: '"*" stands for one segment', script: { path: '/api/*/public/branding', status: 502 }, statuses: [502, 200, 200] },
    { name: 'a final "**" matches any rest', script: { path: '/api/**', status: 504 }, statuses: [504, 200, 200] },
    { name: 'raw text body', script: { path: BRANDING, status: 200, bodyText: 'not json' }, statuses: [200, 200, 200], firstText: 'not json' },
  ];
  for (const c of matching) {
    test(c.name, async () => {
      await control('/scripts', { method: 'POST', body: c.script });
      const replies = [];
      for (let i = 0; i < c.statuses.length; i += 1) replies.push(await call(BRANDING));
      assert.deepEqual(replies.map((r) => r.status), c.statuses);
      if (c.firstText) assert.equal(replies[0].text, c.firstText);
    });
  }

  test('a delay holds the reply; passThrough then answers from the model', async () => {
    await control('/scripts', { method: 'POST', body: { path: BRANDING, delayMs: 300, passThrough: true } });
    const started = Date.now();
    const res = await call(BRANDING);
    assert.ok(Date.now() - started >= 280, 'reply came too early');
    assert.equal(res.json.branding_customer_app_name, 'Orvandel VPN');
  });

  test('a dropped connection fails the request without a reply', async () => {
    await control('/scripts', { method: 'POST', body: { path: BRANDING, drop: true } });
    await assert.rejects(call(BRANDING));
    const [entry] = (await control(`/requests?path=${BRANDING}`)).json.requests;
    assert.equal(entry.dropped, true);
  });

  test('raw bytes make a reply that is not HTTP', async () => {
    await control('/scripts', { method: 'POST', body: { path: BRANDING, raw: 'garbage\r\n\r\n' } });
    await assert.rejects(call(BRANDING), /parse|HPE_/i);
  });

  test('a stalled body sends the head and half the body, then holds the connection', async () => {
    await control('/scripts', { method: 'POST', body: { path: BRANDING, status: 200, body: { detail: 'twelve chars' }, stallBody: true } });
    const response = await fetch(panel.httpOrigin + BRANDING);
    assert.equal(response.status, 200);
    const reader = response.body.getReader();
    const { value } = await reader.read();
    assert.equal(Buffer.from(value).toString(), '{"detail":"t');
    const more = await Promise.race([reader.read().then(() => 'more'), new Promise((r) => setTimeout(() => r('held'), 300))]);
    assert.equal(more, 'held');
    await reader.cancel();
  });

  test('a hold keeps the request until released; the release answers once the model has handled it', async () => {
    await control('/scripts', { method: 'POST', body: { method: 'POST', path: '/client-portal/auth/login', hold: 'first', passThrough: true } });
    const login = call('/client-portal/auth/login', { method: 'POST', body: { identifier: 'demo', password: 'wrong' } });
    let answered = false;
    void login.then(() => (answered = true), () => {});
    for (let i = 0; i < 200 && !(await control('/requests?path=/client-portal/auth/login')).json.requests.length; i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const [entry] = (await control('/requests?path=/client-portal/auth/login')).json.requests;
    assert.equal(entry.status, null, 'held: not answered');
    assert.equal(answered, false);
    assert.deepEqual((await control('/holds/other/release', { method: 'POST' })).json, { released: 0 });
    assert.deepEqual((await control('/holds/first/release', { method: 'POST' })).json, { released: 1 });
    // the model handled it before the release answered: a wrong password counts toward the lock
    const [after] = (await control('/requests?path=/client-portal/auth/login')).json.requests;
    assert.equal(after.status, 401);
    assert.equal((await login).status, 401);
  });

  test('a reset lets held requests go', async () => {
    await control('/scripts', { method: 'POST', body: { path: BRANDING, hold: 'never-released', status: 503 } });
    const held = call(BRANDING);
    for (let i = 0; i < 200 && !(await control(`/requests?path=${BRANDING}`)).json.requests.length; i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await control('/reset', { method: 'POST' });
    assert.equal((await held).status, 503);
  });

  test('malformed scripts are refused', async () => {
    for (const body of [{ status: 200 }, { path: 'no-slash' }, { path: '/x', status: 99 }, { path: '/x', colour: 'red' }, { path: '/x', hold: '' }, { path: '/x', hold: 3 }]) {
      assert.equal((await control('/scripts', { method: 'POST', body })).status, 400, JSON.stringify(body));
    }
  });
});

describe('request log', () => {
  test('records method, path, query, headers and body; control calls are not logged', async () => {
    await call('/client-portal/auth/login?x=1', {
      method: 'POST',
      headers: { 'X-Client-App': 'tessaline' },
      body: { identifier: 'demo', password: 'demo-password-1' },
    });
    await call(BRANDING);
    const log = (await control('/requests')).json;
    assert.deepEqual(log.requests.map((r) => [r.method, r.path, r.status]), [
      ['POST', '/client-portal/auth/login', 200],
      ['GET', BRANDING, 200],
    ]);
    const [login] = log.requests;
    assert.deepEqual(login.query, { x: '1' });
    assert.equal(login.headers['x-client-app'], 'tessaline');
    assert.deepEqual(login.body, { identifier: 'demo', password: 'demo-password-1' });

    const later = (await control(`/requests?since=${login.seq}&method=get`)).json.requests;
    assert.deepEqual(later.map((r) => r.path), [BRANDING]);
  });
});

describe('model control', () => {
  test('reset brings back seeded accounts and forgets scripts', async () => {
    await call('/client-portal/auth/register', { method: 'POST', body: { username: 'temp-user', password: 'long-enough-1' } });
    await control('/scripts', { method: 'POST', body: { path: BRANDING, status: 500, persistent: true } });
    await control('/reset', { method: 'POST' });
    assert.equal((await call(BRANDING)).status, 200);
    const login = await call('/client-portal/auth/login', { method: 'POST', body: { email: 'temp-user', password: 'long-enough-1' } });
    assert.equal(login.status, 401);
  });

  test('branding failure and custom fields', async () => {
    await control('/branding', { method: 'PUT', body: { fail: { status: 404 } } });
    assert.equal((await call(BRANDING)).status, 404);
    await control('/branding', { method: 'PUT', body: { fail: null, branding: { branding_customer_app_name: 'Acme VPN' } } });
    const res = await call(BRANDING);
    assert.equal(res.json.branding_customer_app_name, 'Acme VPN');
  });

  test('an automatic account made by control can be recovered on another installation', async () => {
    const made = await control('/accounts', { method: 'POST', body: { kind: 'automatic', device_id: 'old-install-0000-0001', tier: 'pro', days: 5 } });
    assert.equal(made.status, 201);
    assert.equal(made.json.subscription.tier, 'pro');
    const res = await call('/client-portal/auth/auto/recover', {
      method: 'POST',
      body: { device_id: 'new-install-0000-0002', recovery_code: made.json.recovery_code },
    });
    assert.equal(res.status, 200);
    assert.equal(res.json.user.id, made.json.user.id);
    assert.equal((await control(`/accounts/${made.json.user.id}`)).json.device_id, 'new-install-0000-0002');
  });

  test('an account made by control starts signed in; revoking its tokens gives 401', async () => {
    const made = await control('/accounts', { method: 'POST', body: { username: 'ctl', password: 'ctl-password-1', tier: 'basic', days: 3 } });
    assert.equal(made.status, 201);
    const headers = { Authorization: `Bearer ${made.json.access_token}` };
    const sub = await call('/client-portal/subscription', { headers });
    assert.deepEqual([sub.json.tier, sub.json.days_remaining, sub.json.max_devices], ['basic', 3, 3]);
    await control(`/accounts/${made.json.user.id}/revoke-tokens`, { method: 'POST' });
    assert.equal((await call('/client-portal/subscription', { headers })).status, 401);
  });
});
