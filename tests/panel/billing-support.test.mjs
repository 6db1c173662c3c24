// Plans, balance, top-ups, purchases, help desk and notifications.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPanelServer } from './server.mjs';
import { clientFor, request } from './lib/client.mjs';
import { DEMO_JPEG_BASE64 } from './lib/demo-image.mjs';

let panel;
let call;
let headers;

before(async () => {
  panel = await startPanelServer({ httpPort: 0, httpsPort: 0 });
  call = clientFor(panel.httpOrigin);
});
after(() => panel.stop());
beforeEach(async () => {
  panel.reset();
  const login = await call('/client-portal/auth/login', { method: 'POST', body: { email: 'demo', password: 'demo-password-1' } });
  headers = { Authorization: `Bearer ${login.json.access_token}`, 'X-Device-Id': 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' };
});

const authed = (path, options = {}) => call(path, { ...options, headers: { ...headers, ...options.headers } });
const balanceMinor = async () => (await authed('/client-portal/payments/balance?limit=5')).json.available_minor;

describe('plans and subscription', () => {
  test('each plan carries the fields of both readers', async () => {
    const plans = (await authed('/client-portal/subscription/plans')).json;
    assert.deepEqual(plans.map((p) => [p.id, p.tier, p.price, p.popular]), [
      ['free', 'free', '$0', false],
      ['basic', 'basic', '$5', true],
      ['pro', 'pro', '$10', false],
    ]);
    assert.deepEqual(plans[1].pricing_tiers.map((t) => t.days), [30, 90, 365]);
    assert.ok(plans.every((p) => Array.isArray(p.features) && Number.isInteger(p.max_devices)));
  });

  test('automatic renewal from the balance', async () => {
    const set = (body) => authed('/client-portal/subscription/auto-renew', { method: 'POST', body });
    assert.deepEqual((await set({ auto_renew: true, source: 'balance', duration_days: 90 })).json, {
      auto_renew: true, source: 'balance', duration_days: 90,
    });
    const sub = (await authed('/client-portal/subscription')).json;
    assert.deepEqual([sub.auto_renew, sub.auto_renew_source, sub.auto_renew_duration_days], [true, 'balance', 90]);
    assert.equal((await set({ auto_renew: true, source: 'balance', duration_days: 45 })).status, 422);
    assert.equal((await set({ auto_renew: false, source: 'balance', duration_days: 30 })).json.auto_renew, false);
  });
});

describe('top-up checkouts', () => {
  const refused = [
    { name: 'below the method minimum', body: { topup_amount_usd: 1, provider: 'card' }, status: 422 },
    { name: 'fractions of a cent', body: { topup_amount_usd: 12.345, provider: 'card' }, status: 422 },
    { name: 'unknown method', body: { topup_amount_usd: 10, provider: 'gold' }, status: 400 },
    { name: 'method not configured', body: { topup_amount_usd: 10, provider: 'bank' }, status: 400 },
    { name: 'other purpose', body: { topup_amount_usd: 10, provider: 'card', purpose: 'donation' }, status: 422 },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, async () => {
      const res = await authed('/client-portal/payments/create-invoice', { method: 'POST', body: { purpose: 'balance_topup', currency: 'USD', ...c.body } });
      assert.equal(res.status, c.status, res.text);
    });
  }

  test('a paid checkout credits the balance once', async () => {
    const before = await balanceMinor();
    const created = await authed('/client-portal/payments/create-invoice', {
      method: 'POST',
      body: { purpose: 'balance_topup', topup_amount_usd: 7.5, provider: ' Card ', currency: 'usd' },
    });
    assert.equal(created.status, 201, created.text);
    const invoice = created.json;
    assert.equal(invoice.payment_url, `${panel.httpsOrigin}/checkout/${invoice.invoice_id}`);
    const check = () => authed(`/client-portal/payments/check/${invoice.invoice_id}`);
    assert.equal((await check()).json.status, 'pending');

    // The checkout page as the browser uses it, over HTTPS.
    const page = await request(`${invoice.payment_url}/pay`, { method: 'POST', ca: panel.caCert });
    assert.match(page.text, /Payment received/);
    const again = await call(`/__control/invoices/${invoice.invoice_id}`, { method: 'POST', body: { status: 'paid' } });
    assert.equal(again.json.changed, false);
    assert.equal((await check()).json.status, 'paid');
    assert.equal(await balanceMinor(), before + 750);
  });
});

describe('purchase from the balance', () => {
  const buy = (body) =>
    authed('/client-portal/payments/balance/purchase', {
      method: 'POST',
      body: { plan_tier: 'basic', duration_days: 30, promo_code: null, request_id: 'app-1', ...body },
    });

  test('charges once per request id and starts the plan', async () => {
    const start = await balanceMinor();
    const first = await buy({});
    assert.equal(first.status, 200, first.text);
    assert.equal(first.json.balance.available_minor, start - 499);
    const repeat = await buy({});
    assert.deepEqual(repeat.json, first.json);
    assert.equal(await balanceMinor(), start - 499);
    const sub = (await authed('/client-portal/subscription')).json;
    assert.deepEqual([sub.tier, sub.status, sub.days_remaining], ['basic', 'active', 30]);
  });

  const refused = [
    { name: 'balance too low', body: { plan_tier: 'pro', duration_days: 365, request_id: 'app-2' }, status: 402 },
    { name: 'period not offered', body: { duration_days: 45, request_id: 'app-3' }, status: 422 },
    { name: 'unknown plan', body: { plan_tier: 'gold', request_id: 'app-4' }, status: 404 },
    { name: 'bad promo code', body: { promo_code: 'NOPE', request_id: 'app-5' }, status: 422 },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, async () => {
      const start = await balanceMinor();
      assert.equal((await buy(c.body)).status, c.status);
      assert.equal(await balanceMinor(), start);
    });
  }
});

describe('help desk', () => {
  test('the web page reads threads, the backend a flat list, from one path', async () => {
    const sent = await authed('/client-portal/support/send', {
      method: 'POST',
      headers: { 'X-Client-App': 'tessaline' },
      body: { subject: 'Mobile chat', message: 'Screenshot', image: { data_base64: DEMO_JPEG_BASE64 } },
    });
    assert.equal(sent.status, 201, sent.text);
    await call(`/__control/support/${sent.json.id}/reply`, { method: 'POST', body: { message: 'Looking into it' } });
    assert.equal((await authed('/client-portal/support/unread-count')).json.unread, 1);

    const threads = (await authed('/client-portal/support/messages', { headers: { 'X-Client-App': 'tessaline' } })).json;
    assert.equal(threads.length, 1);
    const [thread] = threads;
    assert.deepEqual([thread.subject, thread.status, thread.direction], ['Mobile chat', 'open', 'user']);
    assert.deepEqual(thread.replies.map((r) => [r.message, r.direction]), [['Looking into it', 'admin']]);
    const [attachment] = thread.attachments;
    assert.match(attachment.id, /^[0-9a-f]{32}$/);
    assert.deepEqual([attachment.width, attachment.height, attachment.media_type], [160, 100, 'image/jpeg']);
    assert.equal((await authed('/client-portal/support/unread-count')).json.unread, 0);

    const image = await authed(`/client-portal/support/images/${thread.id}/${attachment.id}`);
    assert.equal(image.json.data_base64, DEMO_JPEG_BASE64);

    await authed('/client-portal/support/send', { method: 'POST', body: { text: 'from the desktop' } });
    const flat = (await authed('/client-portal/support/messages')).json;
    assert.deepEqual(flat.map((m) => [m.text, m.from_support]), [
      ['Screenshot', false],
      ['Looking into it', true],
      ['from the desktop', false],
    ]);
  });

  const badSends = [
    { name: 'empty text', body: { text: '' }, status: 422 },
    { name: 'not a JPEG', body: { message: 'x', image: { data_base64: Buffer.from('PNG image').toString('base64') } }, status: 422 },
    { name: 'not base64', body: { message: 'x', image: { data_base64: '***' } }, status: 422 },
  ];
  for (const c of badSends) {
    test(`send refused: ${c.name}`, async () => {
      assert.equal((await authed('/client-portal/support/send', { method: 'POST', body: c.body })).status, c.status);
    });
  }

  test('a closed thread takes no reply', async () => {
    const sent = await authed('/client-portal/support/send', { method: 'POST', body: { subject: 'Mobile chat', message: 'hi' } });
    await call(`/__control/support/${sent.json.id}/close`, { method: 'POST' });
    const res = await authed(`/client-portal/support/${sent.json.id}/reply`, { method: 'POST', body: { message: 'again' } });
    assert.equal(res.status, 409);
  });
});

test('notifications carry both read flags and can be marked read', async () => {
  const user = (await authed('/client-portal/auth/me')).json;
  for (const title of ['One', 'Two']) {
    await call('/__control/notifications', { method: 'POST', body: { user_id: user.id, title, message: 'm' } });
  }
  const list = async () => (await authed('/client-portal/notifications')).json;
  const [two, one] = await list();
  assert.deepEqual([two.title, two.read, two.is_read], ['Two', false, false]);
  assert.equal((await authed(`/client-portal/notifications/${one.id}/read`, { method: 'POST' })).status, 200);
  assert.deepEqual((await list()).map((n) => n.read), [false, true]);
  assert.equal((await authed('/client-portal/notifications/mark-all-read', { method: 'POST' })).json.updated, 1);
  assert.equal((await authed('/client-portal/notifications/999999/read', { method: 'POST' })).status, 404);
});

describe('a price the provider changed', () => {
  const control = (method, path, body) => call(`/__control${path}`, { method, body });

  test('is listed and charged until a reset', async () => {
    assert.equal((await control('PUT', '/prices', { tier: 'basic', days: 30, price_usd: 7.99 })).status, 200);
    const basic = (await authed('/client-portal/subscription/plans')).json.find((p) => p.tier === 'basic');
    assert.deepEqual([basic.price_monthly_usd, basic.pricing_tiers.map((t) => t.price_usd)], [7.99, [7.99, 13.49, 47.88]]);
    const start = await balanceMinor();
    const body = { plan_tier: 'basic', duration_days: 30, promo_code: null, request_id: 'app-9' };
    const bought = await authed('/client-portal/payments/balance/purchase', { method: 'POST', body });
    assert.equal(bought.json.balance.available_minor, start - 799);
    panel.reset();
    const login = await call('/client-portal/auth/login', { method: 'POST', body: { email: 'demo', password: 'demo-password-1' } });
    const plans = await call('/client-portal/subscription/plans', { headers: { Authorization: `Bearer ${login.json.access_token}` } });
    assert.equal(plans.json.find((p) => p.tier === 'basic').pricing_tiers[0].price_usd, 4.99);
  });

  test('names a plan and period on offer', async () => {
    assert.equal((await control('PUT', '/prices', { tier: 'gold', days: 30, price_usd: 1 })).status, 404);
    assert.equal((await control('PUT', '/prices', { tier: 'basic', days: 45, price_usd: 1 })).status, 400);
    assert.equal((await control('PUT', '/prices', { tier: 'basic', days: 30, price_usd: 0 })).status, 400);
  });
});
