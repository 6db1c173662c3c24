import { describe, expect, it } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage, ORIGIN } from '../../test/fakes';

const USER = { id: 41, email: 'auto-41@panel.test', username: '', auto_public_name: 'Quiet Fox' };
const ACCOUNT = { access_token: 'tok-a', device_key: 'dk-a', recovery_code: 'R'.repeat(32), user: USER };

async function setup(stored: Record<string, string> = {}) {
  const env = await freshCore({ storage: new MemoryStorage(stored) });
  env.core.setDeviceIdProvider(async () => INSTALL_ID);
  env.fake.reply('GET /client-portal/subscription', { status: 200, body: { tier: 'free' } });
  env.fake.reply('GET /client-portal/devices', { status: 200, body: [] });
  return env;
}

describe('autoBootstrap', () => {
  it('creates the account once for concurrent callers and stores its keys', async () => {
    const { core, fake, storage } = await setup();
    fake.reply('POST /client-portal/auth/auto/bootstrap', { status: 200, body: ACCOUNT });
    const [a, b] = await Promise.all([core.autoBootstrap(), core.autoBootstrap()]);
    expect(a).toBe(b);
    expect(a.user).toMatchObject({ id: '41', accountName: 'Quiet Fox', name: 'auto-41', plan: 'free' });
    expect(fake.paths().filter((p) => p.includes('bootstrap'))).toHaveLength(1);
    const request = fake.requests.find((r) => r.url.endsWith('/auth/auto/bootstrap'))!;
    expect(request.body).toEqual({ device_id: INSTALL_ID });
    expect(request.headers).toMatchObject({ 'x-client-app': 'tessaline', 'x-client-platform': 'windows' });
    expect(request.headers).not.toHaveProperty('authorization');
    expect(storage.snapshot()).toMatchObject({
      'zvk.token': 'tok-a',
      'zvk.autoDeviceKey': 'dk-a',
      'zvk.autoRecoveryCode': ACCOUNT.recovery_code,
      'zvk.deviceId': INSTALL_ID,
    });
    expect(storage.values.has('zvk.autoBootstrapPending')).toBe(false);
  });

  it('sends "android" when no platform is set', async () => {
    const env = await freshCore({ platform: null });
    env.core.setDeviceIdProvider(async () => INSTALL_ID);
    env.fake.reply('POST /client-portal/auth/auto/bootstrap', { status: 200, body: ACCOUNT });
    await env.core.autoBootstrap();
    expect(env.fake.requests[0].headers['x-client-platform']).toBe('android');
  });

  const refusals: Array<{ name: string; stored: Record<string, string>; message: string }> = [
    { name: 'a signed-in installation', stored: { 'zvk.token': 't' }, message: 'An account is already signed in' },
    { name: 'a device key', stored: { 'zvk.autoDeviceKey': 'dk' }, message: 'An existing account was found. Restore it instead of creating a new one.' },
    { name: 'a legacy marker', stored: { 'zvk.autoLegacyAccount': '1' }, message: 'An existing account was found. Restore it instead of creating a new one.' },
    { name: 'an earlier device id', stored: { 'zvk.deviceId': 'e'.repeat(36) }, message: 'An existing account was found. Restore it instead of creating a new one.' },
  ];

  it.each(refusals)('refuses $name before any request', async ({ stored, message }) => {
    const { core, fake } = await setup(stored);
    await expect(core.autoBootstrap()).rejects.toThrow(message);
    expect(fake.requests).toHaveLength(0);
  });

  it('an interrupted set-up for this origin may run again', async () => {
    const { core, fake } = await setup({ 'zvk.deviceId': INSTALL_ID, 'zvk.autoBootstrapPending': `v1:${ORIGIN}` });
    fake.reply('POST /client-portal/auth/auto/bootstrap', { status: 200, body: ACCOUNT });
    await expect(core.autoBootstrap()).resolves.toMatchObject({ token: 'tok-a' });
  });

  const failures: Array<{ name: string; reply: { status: number; body?: unknown }; message: string }> = [
    { name: 'a refusal', reply: { status: 503, body: {} }, message: 'Automatic setup is unavailable. Please try again or contact Help Desk.' },
    { name: 'a reply without the recovery code', reply: { status: 200, body: { ...ACCOUNT, recovery_code: '' } }, message: 'Automatic setup returned an incomplete account' },
    { name: 'a reply without the device key', reply: { status: 200, body: { ...ACCOUNT, device_key: null } }, message: 'Automatic setup returned an incomplete account' },
    { name: 'a device key no header can carry', reply: { status: 200, body: { ...ACCOUNT, device_key: 'dk\r\nX-Injected: 1' } }, message: 'Automatic setup returned an incomplete account' },
  ];

  it.each(failures)('$name stores nothing and keeps the pending marker', async ({ reply, message }) => {
    const { core, fake, storage } = await setup();
    fake.reply('POST /client-portal/auth/auto/bootstrap', reply);
    await expect(core.autoBootstrap()).rejects.toThrow(message);
    expect(storage.snapshot()).toEqual({ 'zvk.deviceId': INSTALL_ID, 'zvk.autoBootstrapPending': `v1:${ORIGIN}` });
  });

  it('fails when the device id cannot be saved', async () => {
    const { core, fake, storage } = await setup();
    storage.failWrites.set('zvk.deviceId', new Error('write failed'));
    await expect(core.autoBootstrap()).rejects.toThrow('Could not safely save this installation. Please try again.');
    expect(fake.requests).toHaveLength(0);
  });

  it('a sign-in while the request runs makes it fail without storing the account', async () => {
    const { core, fake, storage } = await setup();
    fake.reply('POST /client-portal/auth/auto/bootstrap', async () => {
      await storage.setItem('zvk.token', 'password-token');
      return new Response(JSON.stringify(ACCOUNT), { status: 200 });
    });
    await expect(core.autoBootstrap()).rejects.toThrow('Account context changed. Please try again.');
    expect(storage.values.get('zvk.token')).toBe('password-token');
    expect(storage.values.has('zvk.autoDeviceKey')).toBe(false);
  });

  it('a storage swapped while one runs fails the next caller and the running one', async () => {
    const { core, fake } = await setup();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    fake.reply('POST /client-portal/auth/auto/bootstrap', async () => {
      await gate;
      return new Response(JSON.stringify(ACCOUNT), { status: 200 });
    });
    const first = core.autoBootstrap();
    await new Promise((resolve) => setTimeout(resolve, 10));
    core.setSecureStorage(new MemoryStorage());
    await expect(core.autoBootstrap()).rejects.toThrow('Account context changed. Please try again.');
    release();
    await expect(first).rejects.toThrow('Account context changed. Please try again.');
  });
});

describe('autoResume and autoRecover', () => {
  it('resume sends the device key and needs only a token back', async () => {
    const { core, fake, storage } = await setup({ 'zvk.autoDeviceKey': 'dk-a' });
    fake.reply('POST /client-portal/auth/auto/resume', { status: 200, body: { access_token: 'tok-r' } });
    fake.reply('GET /client-portal/auth/me', { status: 200, body: USER });
    await expect(core.autoResume()).resolves.toMatchObject({ token: 'tok-r', user: { id: '41' } });
    const request = fake.requests.find((r) => r.url.endsWith('/auth/auto/resume'))!;
    expect(request.headers['x-app-device-key']).toBe('dk-a');
    expect(storage.values.get('zvk.token')).toBe('tok-r');
  });

  it('resume without a key asks for recovery', async () => {
    const { core } = await setup();
    await expect(core.autoResume()).rejects.toThrow('This installation has no account key. Use account recovery.');
  });

  const statuses: Array<[number, string]> = [
    [503, 'Could not safely transfer VPN access. Contact Help Desk and do not retry a purchase.'],
    [429, 'Too many attempts. Try again later.'],
    [409, 'Recovery is already in progress. Contact Help Desk before trying again.'],
    [400, 'Recovery code was not accepted. Check the code or contact Help Desk.'],
    [404, 'Recovery code was not accepted. Check the code or contact Help Desk.'],
  ];

  it('recover refuses a device key no header can carry and keeps the old records', async () => {
    const { core, fake, storage } = await setup({ 'zvk.autoDeviceKey': 'dk-old', 'zvk.slotId': '9' });
    fake.reply('POST /client-portal/auth/auto/recover', { status: 200, body: { ...ACCOUNT, device_key: 'dk\u0000' } });
    await expect(core.autoRecover('C'.repeat(24))).rejects.toThrow('Recovery returned an incomplete account');
    expect(storage.snapshot()).toMatchObject({ 'zvk.autoDeviceKey': 'dk-old', 'zvk.slotId': '9' });
    expect(storage.values.has('zvk.token')).toBe(false);
  });

  it.each(statuses)('recover answered %i', async (status, message) => {
    const { core, fake } = await setup();
    fake.reply('POST /client-portal/auth/auto/recover', { status, body: {} });
    await expect(core.autoRecover('C'.repeat(24))).rejects.toThrow(message);
  });

  it('recover refuses a short code before any request and trims a good one', async () => {
    const { core, fake, storage } = await setup({ 'zvk.slotId': '9', 'zvk.lastSwitch.9': '3', 'zvk.currentDeviceSlotId': '9' });
    await expect(core.autoRecover(`  ${'C'.repeat(23)}  `)).rejects.toThrow('Enter your complete recovery code');
    expect(fake.requests).toHaveLength(0);
    fake.reply('POST /client-portal/auth/auto/recover', { status: 200, body: { ...ACCOUNT, recovery_code: 'N'.repeat(30) } });
    await core.autoRecover(`  ${'C'.repeat(24)}\n`);
    expect(fake.requests.find((r) => r.url.endsWith('/auth/auto/recover'))!.body).toEqual({
      device_id: INSTALL_ID,
      recovery_code: 'C'.repeat(24),
    });
    expect(storage.snapshot()).toMatchObject({ 'zvk.token': 'tok-a', 'zvk.autoDeviceKey': 'dk-a', 'zvk.autoRecoveryCode': 'N'.repeat(30) });
    for (const key of ['zvk.slotId', 'zvk.lastSwitch.9', 'zvk.currentDeviceSlotId']) expect(storage.values.has(key)).toBe(false);
  });
});

describe('password accounts', () => {
  it('login takes "token" when there is no access_token and loads the user when the reply has none', async () => {
    const { core, fake, storage } = await setup();
    fake.reply('POST /client-portal/auth/login', { status: 200, body: { token: 'tok-p' } });
    fake.reply('GET /client-portal/auth/me', { status: 200, body: { id: 5, email: 'ann@example.com', full_name: 'Ann' } });
    const result = await core.passwordLogin('  ann@example.com ', ' pw ');
    expect(result).toMatchObject({ token: 'tok-p', user: { id: '5', name: 'Ann' } });
    const login = fake.requests.find((r) => r.url.endsWith('/auth/login'))!;
    expect(login.body).toEqual({ identifier: 'ann@example.com', email: 'ann@example.com', password: ' pw ' });
    expect(login.headers).not.toHaveProperty('authorization');
    expect(login.headers).not.toHaveProperty('x-device-id');
    expect(storage.values.get('zvk.token')).toBe('tok-p');
  });

  it('login removes its token again when the user cannot be loaded', async () => {
    const { core, fake, storage } = await setup();
    fake.reply('POST /client-portal/auth/login', { status: 200, body: { access_token: 'tok-p' } });
    fake.reply('GET /client-portal/auth/me', { status: 500, body: { detail: 'boom' } });
    await expect(core.passwordLogin('ann', 'pw')).rejects.toThrow(/^HTTP 500 on \/auth\/me/);
    expect(storage.values.has('zvk.token')).toBe(false);
  });

  const registerFailures: Array<[string, { status: number; body?: unknown; raw?: string }, string]> = [
    ['a JSON detail', { status: 400, body: { detail: 'taken' } }, 'Register failed: 400 — "taken"'],
    ['an object detail', { status: 422, body: { detail: [{ msg: 'short' }] } }, 'Register failed: 422 — [{"msg":"short"}]'],
    ['no detail', { status: 409, body: { message: 'exists' } }, 'Register failed: 409'],
    ['a body that is not JSON', { status: 500, raw: '<html>' }, 'Register failed: 500'],
  ];

  it.each(registerFailures)('register failing with %s', async (_name, reply, message) => {
    const { core, fake } = await setup();
    fake.reply('POST /client-portal/auth/register', reply);
    await expect(core.registerAccount({ username: ' abc ', password: 'password1' })).rejects.toThrow(message);
    expect(fake.requests[0].body).toEqual({ username: 'abc', password: 'password1' });
  });

  it('login failing names only the status', async () => {
    const { core, fake } = await setup();
    fake.reply('POST /client-portal/auth/login', { status: 401, body: { detail: 'Invalid credentials' } });
    await expect(core.passwordLogin('ann', 'pw')).rejects.toThrow(/^Login failed: 401$/);
  });
});

// A token no header can carry is refused on every road that signs in: nothing is sent with it,
// it is not stored, and the text says why.
describe('a token no header can carry', () => {
  const tokens: Array<[string, string]> = [
    ['a line break and a header', 'abc\r\nX-Injected: 1'],
    ['a lone line feed', 'abc\ndef'],
    ['a NUL', 'abc\u0000def'],
    ['another control character', 'abc\u0001'],
    ['a DEL', 'abc\u007f'],
    ['a character beyond one byte', 'abc\u20ac'],
  ];
  const roads: Array<{
    name: string;
    stored: Record<string, string>;
    route: string;
    run: (core: Awaited<ReturnType<typeof setup>>['core']) => Promise<unknown>;
  }> = [
    { name: 'automatic set-up', stored: {}, route: 'POST /client-portal/auth/auto/bootstrap', run: (core) => core.autoBootstrap() },
    { name: 'resume', stored: { 'zvk.autoDeviceKey': 'dk-a' }, route: 'POST /client-portal/auth/auto/resume', run: (core) => core.autoResume() },
    { name: 'recovery', stored: {}, route: 'POST /client-portal/auth/auto/recover', run: (core) => core.autoRecover('C'.repeat(24)) },
    { name: 'password login', stored: {}, route: 'POST /client-portal/auth/login', run: (core) => core.passwordLogin('ann', 'pw') },
    { name: 'registration', stored: {}, route: 'POST /client-portal/auth/register', run: (core) => core.registerAccount({ username: 'ann', password: 'password1' }) },
  ];
  for (const road of roads) {
    it.each(tokens)(`${road.name}: %s`, async (_what, token) => {
      const { core, fake, storage } = await setup(road.stored);
      fake.reply(road.route, { status: 200, body: { ...ACCOUNT, access_token: token } });
      await expect(road.run(core)).rejects.toThrow(/^The panel sent a sign-in token that cannot be used\.$/);
      expect(storage.values.has('zvk.token')).toBe(false);
      expect(fake.requests).toHaveLength(1);
    });
  }

  it('a tab and letters of one byte are sent as they are', async () => {
    const { core, fake, storage } = await setup();
    fake.reply('POST /client-portal/auth/login', { status: 200, body: { access_token: 'a\tb\u00e9', user: USER } });
    await core.passwordLogin('ann', 'pw');
    expect(storage.values.get('zvk.token')).toBe('a\tb\u00e9');
    expect(fake.requests.find((r) => r.url.endsWith('/subscription'))!.headers.authorization).toBe('Bearer a\tb\u00e9');
  });
});

// A reply of `null` was an answer: it fails as an incomplete one, never as a type error (which
// the screens take for a connection that failed).
describe('a sign-in answered with null', () => {
  const roads: Array<[string, Record<string, string>, string, (core: Awaited<ReturnType<typeof setup>>['core']) => Promise<unknown>, string]> = [
    ['automatic set-up', {}, 'POST /client-portal/auth/auto/bootstrap', (core) => core.autoBootstrap(), 'Automatic setup returned an incomplete account'],
    ['resume', { 'zvk.autoDeviceKey': 'dk-a' }, 'POST /client-portal/auth/auto/resume', (core) => core.autoResume(), 'Account session was incomplete'],
    ['recovery', {}, 'POST /client-portal/auth/auto/recover', (core) => core.autoRecover('C'.repeat(24)), 'Recovery returned an incomplete account'],
    ['password login', {}, 'POST /client-portal/auth/login', (core) => core.passwordLogin('ann', 'pw'), 'Login failed: no token returned'],
    ['registration', {}, 'POST /client-portal/auth/register', (core) => core.registerAccount({ username: 'ann', password: 'password1' }), 'Register failed: no token returned'],
  ];
  it.each(roads)('%s', async (_name, stored, route, run, message) => {
    const { core, fake } = await setup(stored);
    fake.reply(route, { status: 200, raw: 'null' });
    const failure = await run(core).then(() => null, (error: unknown) => error);
    expect(failure).not.toBeInstanceOf(TypeError);
    expect((failure as Error).message).toBe(message);
  });
});
