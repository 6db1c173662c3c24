import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const invoke = vi.fn();
vi.mock('../host', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import { freshCore, INSTALL_ID, MemoryStorage } from '../../test/fakes';

const ME = { id: 9, email: 'kim@example.com', username: 'kim' };

async function authStore(stored: Record<string, string>, prepare?: (env: Awaited<ReturnType<typeof freshCore>>) => void) {
  const env = await freshCore({ storage: new MemoryStorage(stored) });
  env.core.setDeviceIdProvider(async () => INSTALL_ID);
  env.fake.reply('GET /client-portal/subscription', { status: 200, body: { tier: 'pro' } });
  env.fake.reply('GET /client-portal/devices', { status: 200, body: [] });
  env.fake.reply('POST /client-portal/devices', { status: 201, body: { id: 4 } });
  prepare?.(env);
  const { useAuthStore } = await import('./auth');
  setActivePinia(createPinia());
  return { ...env, auth: useAuthStore() };
}

describe('auth store start-up', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
    localStorage.clear();
  });

  it('a stored token without a device key marks the installation as a password account', async () => {
    const { auth, storage } = await authStore({ 'zvk.token': 't1' }, ({ fake }) =>
      fake.reply('GET /client-portal/auth/me', { status: 200, body: ME }),
    );
    await auth.hydrate();
    expect(auth).toMatchObject({ autoMode: 'legacy', token: 'dpapi-managed', hydrated: true, error: null });
    expect(auth.user?.id).toBe('9');
    expect(storage.values.get('zvk.autoLegacyAccount')).toBe('1');
    expect(localStorage.getItem('tessaline.signedIn')).toBe('1');
    // the slot follows behind the start
    await vi.waitFor(() => expect(storage.values.get('zvk.slotId')).toBe('4'));
  });

  it('a stalled slot creation does not hold the start', async () => {
    const { auth, storage } = await authStore({ 'zvk.token': 't1' }, ({ fake }) => {
      fake.reply('GET /client-portal/auth/me', { status: 200, body: ME });
      fake.reply('POST /client-portal/devices', () => new Promise<Response>(() => {}));
    });
    await auth.hydrate();
    expect(auth).toMatchObject({ token: 'dpapi-managed', hydrated: true, error: null });
    expect(storage.values.get('zvk.slotId')).toBeUndefined();
  });

  it('a stored device id without a pending marker is a possible earlier account: no new one', async () => {
    const { auth, fake, core } = await authStore({ 'zvk.deviceId': 'e'.repeat(36) });
    let expired = 0;
    core.apiEvents.on('zvk.401', () => expired++);
    fake.reply('GET /client-portal/auth/me', { status: 401 });
    await auth.hydrate();
    expect(auth).toMatchObject({ autoMode: 'legacy', token: null });
    expect(fake.paths()).not.toContain('POST /client-portal/auth/auto/bootstrap');
    expect(expired).toBe(0);
    await expect(auth.autoSignIn()).rejects.toThrow('An existing account was found. Sign in instead of creating a new one.');
    expect(auth.error).toBe('An existing account was found. Sign in instead of creating a new one.');
  });

  const cached = { id: '9', email: 'kim@example.com', name: 'kim', plan: 'pro', devices: [] };
  it.each([
    { name: 'this account\'s cached profile', account: '9', user: cached },
    { name: 'not another account\'s', account: '7', user: null },
    { name: 'not one whose account was never recorded', account: undefined, user: null },
  ])('a profile that cannot be refreshed keeps the user signed in: $name', async ({ account, user }) => {
    const stored: Record<string, string> = { 'zvk.token': 't1', 'zvk.autoDeviceKey': 'dk', 'zvk.user.v2': JSON.stringify(cached) };
    if (account) stored['zvk.accountId'] = account;
    const { auth } = await authStore(stored, ({ fake }) => fake.reply('GET /client-portal/auth/me', new TypeError('Failed to fetch')));
    await auth.hydrate();
    expect(auth).toMatchObject({ autoMode: 'automatic', token: 'dpapi-managed', user, error: 'Failed to fetch' });
  });

  it('a stalled profile read holds the start for a moment only, then this account\'s cached profile shows', async () => {
    const stored = { 'zvk.token': 't1', 'zvk.autoDeviceKey': 'dk', 'zvk.accountId': '9', 'zvk.user.v2': JSON.stringify(cached) };
    const { auth } = await authStore(stored, ({ fake }) => fake.reply('GET /client-portal/auth/me', () => new Promise<Response>(() => {})));
    vi.useFakeTimers();
    try {
      const started = auth.hydrate();
      await vi.advanceTimersByTimeAsync(5_100);
      expect(auth.hydrated).toBe(true);
      await started;
      expect(auth).toMatchObject({ token: 'dpapi-managed', user: cached });
    } finally {
      vi.useRealTimers();
    }
  });

  it('a 401 at start resumes the automatic account with its device key', async () => {
    const { auth, storage } = await authStore({ 'zvk.token': 'old', 'zvk.autoDeviceKey': 'dk' }, ({ fake }) => {
      fake.reply('GET /client-portal/auth/me', { status: 401 }, { status: 200, body: ME });
      fake.reply('POST /client-portal/auth/auto/resume', { status: 200, body: { access_token: 'fresh' } });
    });
    await auth.hydrate();
    expect(auth).toMatchObject({ autoMode: 'automatic', token: 'dpapi-managed', error: null });
    expect(storage.values.get('zvk.token')).toBe('fresh');
  });

  it('a storage failure of the host during set-up shows its message, never the raw object', async () => {
    const storage = new MemoryStorage({});
    const rejection = { code: 'storage', data: { message: 'No space left on device (os error 28)' } };
    storage.failWrites.set('zvk.autoBootstrapPending', rejection);
    const { auth } = await authStore({}, ({ core }) => core.setSecureStorage(storage));
    await auth.hydrate();
    expect(auth).toMatchObject({ autoMode: 'automatic', token: null, error: 'No space left on device (os error 28)' });
    storage.failWrites.set('zvk.autoBootstrapPending', { code: 'storage', data: { message: '' } });
    await expect(auth.autoSignIn()).rejects.toBeDefined();
    expect(auth.error).toBe('Account setup failed. Try again.');
  });

  it('unreadable storage gives the storage screen and keeps it on a forced retry', async () => {
    const storage = new MemoryStorage({ 'zvk.token': 't1' });
    storage.failReads.set('zvk.autoDeviceKey', new Error('Could not decrypt'));
    const { auth, fake } = await authStore({}, ({ core }) => core.setSecureStorage(storage));
    localStorage.setItem('tessaline.signedIn', '1');
    await auth.hydrate();
    const message = 'Protected account storage is unavailable. Your existing account has not been changed.';
    expect(auth).toMatchObject({ autoMode: 'storage-error', token: null, error: message });
    expect(localStorage.getItem('tessaline.signedIn')).toBeNull();
    await auth.hydrate();
    expect(storage.reads.filter((k) => k === 'zvk.autoDeviceKey')).toHaveLength(1);
    await auth.hydrate(true);
    expect(auth).toMatchObject({ autoMode: 'storage-error', error: message, hydrated: true });
    expect(fake.requests).toHaveLength(0);
    expect(storage.values.get('zvk.token')).toBe('t1');
  });
});

// Sign-in roads whose profile reads stall: the account shows after the start's limit with what the
// reply said, and the rest fills in when it answers.
describe('a sign-in whose profile reads stall', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  const REPLY = { access_token: 't-new', device_key: 'dk-new', recovery_code: 'R'.repeat(32), user: ME };
  type Auth = Awaited<ReturnType<typeof authStore>>['auth'];
  const roads: Array<{ name: string; stored: Record<string, string>; route: string; run: (auth: Auth) => Promise<unknown> }> = [
    { name: 'LOGIN', stored: { 'zvk.autoLegacyAccount': '1' }, route: 'POST /client-portal/auth/login', run: (auth) => auth.signIn('kim', 'pw') },
    { name: 'registration', stored: { 'zvk.autoLegacyAccount': '1' }, route: 'POST /client-portal/auth/register', run: (auth) => auth.register({ username: 'kim', password: 'password1' }) },
    { name: "a new installation's first start", stored: {}, route: 'POST /client-portal/auth/auto/bootstrap', run: (auth) => auth.hydrate() },
  ];

  // The plan read answers only when released; the slot creation never answers, so that no later
  // profile read takes over.
  async function stalledStore(road: (typeof roads)[number], reply: Record<string, unknown>, stored: Record<string, string> = {}) {
    const held: Array<() => void> = [];
    const env = await authStore({ ...road.stored, ...stored }, ({ fake }) => {
      fake.reply(road.route, { status: 200, body: reply });
      fake.reply('GET /client-portal/auth/me', { status: 200, body: ME });
      fake.reply('POST /client-portal/devices', () => new Promise<Response>(() => {}));
      fake.reply('GET /client-portal/subscription', () =>
        new Promise<Response>((resolve) => held.push(() => resolve(new Response(JSON.stringify({ tier: 'pro' }), { status: 200 })))),
      );
    });
    vi.useFakeTimers();
    return { ...env, release: () => held.splice(0).forEach((answer) => answer()) };
  }

  it.each(roads)('$name: signed in within the limit with the reply\'s user, the plan unknown, then filled in', async (road) => {
    const { auth, storage, release } = await stalledStore(road, REPLY, {
      // an earlier account's profile and plan left on this computer
      'zvk.user.v2': JSON.stringify({ id: '7', email: 'old@example.com', name: 'old', plan: 'pro', devices: [] }),
      'zvk.sub': JSON.stringify({ tier: 'pro', status: 'active', account_id: '7' }),
    });
    const running = road.run(auth);
    await vi.advanceTimersByTimeAsync(5_100);
    expect(auth.token).toBe('dpapi-managed');
    expect(auth.user).toEqual({ id: '9', email: 'kim@example.com', username: 'kim', name: 'kim', plan: 'unknown', devices: [] });
    // bound to the reply's account before anything shows: nothing of the earlier one is left
    expect(storage.values.get('zvk.accountId')).toBe('9');
    expect(storage.values.has('zvk.user.v2')).toBe(false);
    expect(storage.values.has('zvk.sub')).toBe(false);
    release();
    await vi.waitFor(() => expect(auth.user?.plan).toBe('pro'));
    await vi.waitFor(() => expect(JSON.parse(storage.values.get('zvk.user.v2') ?? '{}').plan).toBe('pro'));
    void running;
  });

  it.each(roads)('$name: without a user in the reply, waits for the whole profile', async (road) => {
    const { auth, release } = await stalledStore(road, { ...REPLY, user: undefined });
    const running = road.run(auth);
    await vi.advanceTimersByTimeAsync(5_100);
    expect(auth.token).toBeNull();
    release();
    await vi.waitFor(() => expect(auth.user).toMatchObject({ id: '9', plan: 'pro' }));
    expect(auth.token).toBe('dpapi-managed');
    void running;
  });

  const meanwhile: Array<[string, (auth: Auth) => Promise<void> | void, unknown]> = [
    ['a sign-out', (auth) => auth.signOut(), null],
    ['a newer profile taken', (auth) => void (auth.user = { ...ME, id: '9', name: 'newer', plan: 'pro', devices: [] } as never), 'newer'],
  ];
  it.each(meanwhile)('the late profile does not replace what came after it: %s', async (_name, act, name) => {
    const { auth, storage, release } = await stalledStore(roads[0], REPLY);
    void auth.signIn('kim', 'pw');
    await vi.advanceTimersByTimeAsync(5_100);
    await act(auth);
    release();
    await vi.advanceTimersByTimeAsync(100);
    expect(auth.user?.name ?? null).toBe(name);
    expect(storage.values.has('zvk.user.v2')).toBe(false);
  });
});
