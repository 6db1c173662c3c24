import { describe, expect, it } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage } from '../../test/fakes';

const B = { id: 9, email: 'bo@example.com', username: 'bo' };
const A_CACHE = {
  'zvk.token': 'ta',
  'zvk.accountId': '7',
  'zvk.user.v2': JSON.stringify({ id: '7', email: 'ann@example.com', name: 'ann', plan: 'pro', devices: [] }),
  'zvk.sub': JSON.stringify({ tier: 'pro', status: 'active', expiry_date: null, is_expired: false, account_id: '7' }),
  'zvk.pendingBalanceTopup.7': '{"invoices":[],"activeId":null}',
};

describe('one account\'s cached profile and plan', () => {
  const signIns: Array<{ name: string; login: unknown }> = [
    { name: 'a reply naming its account', login: { access_token: 'tb', user: B } },
    { name: 'a reply without its account', login: { access_token: 'tb' } },
  ];
  it.each(signIns)('signing in as another account with $name drops the previous one\'s caches', async ({ login }) => {
    const { core, fake, storage } = await freshCore({ storage: new MemoryStorage(A_CACHE) });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('POST /client-portal/auth/login', { status: 200, body: login });
    fake.reply('GET /client-portal/auth/me', { status: 200, body: B });
    fake.reply('GET /client-portal/subscription', { status: 503, raw: 'busy' });
    fake.reply('GET /client-portal/devices', { status: 503, raw: 'busy' });
    await core.passwordLogin('bo', 'pw');
    expect(storage.values.get('zvk.accountId')).toBe('9');
    expect(storage.values.has('zvk.user.v2')).toBe(false);
    expect(storage.values.has('zvk.sub')).toBe(false);
    expect(await core.readCachedSubscription()).toBeNull();
    expect(await core.readCachedProfile()).toBeNull();
    // checkouts are kept under their own account
    expect(storage.values.has('zvk.pendingBalanceTopup.7')).toBe(true);
  });

  it('the same account keeps its caches; a plan is read back only for its own account and only whole', async () => {
    const { core, fake, storage } = await freshCore({ storage: new MemoryStorage(A_CACHE) });
    expect((await core.readCachedSubscription())?.tier).toBe('pro');
    expect((await core.readCachedProfile())?.id).toBe('7');
    // an untagged plan or another account's is never this account's
    for (const foreign of [{ tier: 'max' }, { tier: 'max', account_id: '9' }, { account_id: '7' }, [1]]) {
      storage.values.set('zvk.sub', JSON.stringify(foreign));
      expect(await core.readCachedSubscription()).toBeNull();
    }
    fake.reply('GET /client-portal/subscription', { status: 200, body: { tier: 'basic' } });
    expect((await core.fetchSubscription())?.tier).toBe('basic');
    expect(JSON.parse(storage.values.get('zvk.sub') as string)).toMatchObject({ tier: 'basic', account_id: '7' });
    expect((await core.readCachedSubscription())?.tier).toBe('basic');
    expect(await core.readCachedSubscription()).not.toHaveProperty('account_id');
  });

  it('a plan read for an account that was replaced meanwhile is not cached for the new one', async () => {
    const { core, fake, storage } = await freshCore({ storage: new MemoryStorage(A_CACHE) });
    fake.reply('GET /client-portal/subscription', async () => {
      await core.storeToken('tb', '9');
      return new Response(JSON.stringify({ tier: 'max' }), { status: 200 });
    });
    await core.fetchSubscription();
    expect(storage.values.has('zvk.sub')).toBe(false);
  });

  // Every plan read the panel answered is heard with its account, whichever read brought it, and
  // cached: [read, reply, plans heard (tier, account), cached tier after]. A read that got nothing
  // keeps the cache and is not heard.
  type Core = Awaited<ReturnType<typeof freshCore>>['core'];
  const planRead = (core: Core) => core.fetchSubscription().catch(() => null);
  const profileRead = (core: Core) => core.loadUserProfile();
  const reads: Array<[string, (core: Core) => Promise<unknown>, unknown, unknown[], string | null]> = [
    ['the plan read', planRead, { status: 200, body: { tier: 'basic' } }, [['basic', '7']], 'basic'],
    ['the plan read, no plan', planRead, { status: 204 }, [[null, '7']], null],
    ['the plan read failing', planRead, { status: 503 }, [], 'pro'],
    ["the profile's read", profileRead, { status: 200, body: { tier: 'basic' } }, [['basic', '7']], 'basic'],
    ["the profile's read, no plan", profileRead, { status: 204 }, [[null, '7']], null],
    ["the profile's read failing", profileRead, { status: 503 }, [], 'pro'],
  ];
  it.each(reads)('%s', async (_name, read, reply, heard, cached) => {
    const { core, fake } = await freshCore({ storage: new MemoryStorage(A_CACHE) });
    fake.reply('GET /client-portal/subscription', reply as never);
    fake.reply('GET /client-portal/auth/me', { status: 200, body: { id: 7, email: 'ann@example.com' } });
    fake.reply('GET /client-portal/devices', { status: 200, body: [] });
    const plans: unknown[] = [];
    core.apiEvents.on(core.PLAN_READ_EVENT, (plan, account) => plans.push([(plan as { tier?: string } | null)?.tier ?? null, account]));
    await read(core);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(plans).toEqual(heard);
    expect((await core.readCachedSubscription())?.tier ?? null).toBe(cached);
  });

  it.each([
    ['the plan read', planRead],
    ["the profile's read", profileRead],
  ])('%s for an account replaced meanwhile is not heard', async (_name, read) => {
    const { core, fake } = await freshCore({ storage: new MemoryStorage(A_CACHE) });
    fake.reply('GET /client-portal/auth/me', { status: 200, body: { id: 7, email: 'ann@example.com' } });
    fake.reply('GET /client-portal/subscription', async () => {
      await core.storeToken('tb', '9');
      return new Response(JSON.stringify({ tier: 'max' }), { status: 200 });
    });
    const plans: unknown[] = [];
    core.apiEvents.on(core.PLAN_READ_EVENT, (...args) => plans.push(args));
    await read(core).catch(() => null);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(plans).toEqual([]);
  });

  it('sign-out removes the token, its account and both caches', async () => {
    const { core, storage } = await freshCore({ storage: new MemoryStorage(A_CACHE) });
    await core.clearSlotKeys();
    for (const key of ['zvk.token', 'zvk.accountId', 'zvk.user.v2', 'zvk.sub']) expect(storage.values.has(key)).toBe(false);
    expect(storage.values.has('zvk.pendingBalanceTopup.7')).toBe(true);
  });
});
