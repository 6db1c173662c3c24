import { describe, expect, it } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage, type Reply } from '../test/fakes';

// Slots the panel reports bound to other installations: never free to take.
const OTHERS = [{ id: 3, label: 'Windows 91C0', is_bound: true }, { id: 4, label: 'Phone 11AA', is_bound: true }];

describe('chooseSlot', () => {
  const cases: Array<{ name: string; devices: unknown; remembered: string | null; use?: boolean; chosen: unknown }> = [
    { name: 'no list', devices: null, remembered: '3', chosen: null },
    { name: 'an empty list', devices: [], remembered: '3', chosen: null },
    { name: 'the remembered slot by id, bound or not', devices: [{ id: 7 }, { id: 12, is_bound: true }], remembered: '12', chosen: 12 },
    { name: 'the remembered slot ignored when not to be used', devices: [{ id: 12 }, { id: 7, is_bound: false }], remembered: '12', use: false, chosen: 12 },
    { name: 'the first free slot when not to be used', devices: [...OTHERS, { id: 7, is_bound: null }, { id: 12 }], remembered: '12', use: false, chosen: 7 },
    { name: 'the first free slot when the remembered one is gone', devices: [...OTHERS, { id: 8, is_bound: false }], remembered: '12', chosen: 8 },
    { name: 'a list without is_bound: the first device', devices: [{ id: 3 }, { id: 4 }], remembered: null, chosen: 3 },
    { name: 'every slot bound elsewhere', devices: OTHERS, remembered: null, chosen: null },
  ];
  it.each(cases)('$name', async ({ devices, remembered, use, chosen }) => {
    const { core } = await freshCore({ storage: new MemoryStorage() });
    expect(core.chooseSlot(devices, remembered, use)?.id ?? null).toBe(chosen);
  });
});

describe('ensureDevice', () => {
  const cases: Array<{
    name: string;
    create: Reply;
    list?: Reply;
    stored?: Record<string, string>;
    result: string | number | null;
    slot: string | null;
  }> = [
    { name: 'a created slot', create: { status: 201, body: { id: 12 } }, result: 12, slot: '12' },
    {
      name: 'a failed creation takes the remembered slot when it is listed',
      create: { status: 500, raw: 'oops' },
      list: { status: 200, body: [{ id: 7 }, { id: 5 }] },
      stored: { 'zvk.slotId': '5' },
      result: 5,
      slot: '5',
    },
    {
      name: 'a 409 on a new computer takes the free slot the panel offers',
      create: { status: 409, body: { detail: 'device_limit: 2' } },
      list: { status: 200, body: [...OTHERS, { id: 5, is_bound: false }] },
      result: 5,
      slot: '5',
    },
    {
      name: 'a 409 passes over the remembered slot for the first free one',
      create: { status: 409, body: { detail: 'device_limit: 2' } },
      list: { status: 200, body: [{ id: 7 }, { id: 12 }] },
      stored: { 'zvk.slotId': '12', 'zvk.currentDeviceSlotId': '12' },
      result: 7,
      slot: '7',
    },
    {
      name: 'a failure takes no slot bound to another computer',
      create: { status: 500, raw: 'oops' },
      list: { status: 200, body: OTHERS },
      result: null,
      slot: null,
    },
    {
      name: 'a refusal with every slot bound forgets the slot keys',
      create: { status: 409, body: { detail: 'device_limit: 2' } },
      list: { status: 200, body: OTHERS },
      stored: { 'zvk.slotId': '5', 'zvk.currentDeviceSlotId': '5' },
      result: null,
      slot: null,
    },
    {
      name: 'a failure without a listing keeps the keys',
      create: new TypeError('Failed to fetch'),
      list: new TypeError('Failed to fetch'),
      stored: { 'zvk.slotId': '5', 'zvk.currentDeviceSlotId': '5' },
      result: null,
      slot: '5',
    },
  ];

  it.each(cases)('$name', async ({ create, list, stored, result, slot }) => {
    const { core, fake, storage } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't', ...stored }) });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('POST /client-portal/devices', create);
    if (list) fake.reply('GET /client-portal/devices', list);
    expect(await core.ensureDevice('Windows')).toBe(result);
    expect(storage.values.get('zvk.slotId') ?? null).toBe(slot);
    expect(storage.values.get('zvk.currentDeviceSlotId') ?? null).toBe(slot);
    expect(fake.requests[0].body).toEqual({ label: 'Windows 07D4' });
  });
});

describe('ensureDeviceSlot tells a panel that gave no slot from one that failed', () => {
  const offline = new TypeError('Failed to fetch');
  const refused = { status: 409, body: { detail: 'device_limit: 2' } };
  const cases: Array<{ name: string; create: Reply; list: Reply; kind: string; status?: number | null }> = [
    { name: 'no answer at all', create: offline, list: offline, kind: 'failed', status: null },
    { name: 'server errors: the creation\'s is told', create: { status: 503, raw: '' }, list: { status: 502, raw: '' }, kind: 'failed', status: 503 },
    { name: 'a failed creation, only other computers listed', create: { status: 500, raw: 'oops' }, list: { status: 200, body: OTHERS }, kind: 'failed', status: 500 },
    { name: 'a refused creation, the list without an answer', create: refused, list: offline, kind: 'failed', status: null },
    { name: 'a refused creation, the list with an error', create: refused, list: { status: 500, raw: '' }, kind: 'failed', status: 500 },
    { name: 'a refused creation, only other computers listed', create: refused, list: { status: 200, body: OTHERS }, kind: 'none' },
    { name: 'a creation answered without an id, nothing listed', create: { status: 204 }, list: { status: 200, body: [] }, kind: 'none' },
    { name: 'a failed creation, a free slot listed', create: offline, list: { status: 200, body: [{ id: 7 }] }, kind: 'slot' },
  ];
  it.each(cases)('$name', async ({ create, list, kind, status }) => {
    const { core, fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('POST /client-portal/devices', create);
    fake.reply('GET /client-portal/devices', list);
    const outcome = await core.ensureDeviceSlot('Windows');
    expect(outcome.kind).toBe(kind);
    if (outcome.kind === 'failed') expect(core.httpStatusOf(outcome.failure)).toBe(status);
  });

  it('a slot that cannot be stored is a failure, not an account without slots', async () => {
    const storage = new MemoryStorage({ 'zvk.token': 't' });
    const { core, fake } = await freshCore({ storage });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('POST /client-portal/devices', { status: 201, body: { id: 12 } });
    storage.failWrites.set('zvk.slotId', new Error('Protected storage is unavailable'));
    expect(await core.ensureDeviceSlot('Windows')).toMatchObject({ kind: 'failed' });
  });
});

describe('resolveSlot and the slot failure table', () => {
  const own = { status: 200, body: [...OTHERS, { id: 12, is_bound: true }] };
  const free = { status: 200, body: [...OTHERS, { id: 7 }, { id: 12 }] };
  const othersOnly = { status: 200, body: OTHERS };
  const cases: Array<{
    name: string;
    create: Reply;
    list: Reply;
    stored?: boolean;
    ensure: string | number | null;
    resolve: string | number;
    keysAfterResolve: string | null;
  }> = [
    { name: 'created', create: { status: 201, body: { id: 30 } }, list: own, ensure: 30, resolve: 30, keysAfterResolve: '30' },
    { name: 'a 500 takes the remembered slot', create: { status: 500, raw: 'oops' }, list: own, ensure: 12, resolve: 12, keysAfterResolve: '12' },
    { name: 'a 409 takes the first free slot', create: { status: 409, body: { detail: 'device_limit: 1' } }, list: free, ensure: 7, resolve: 7, keysAfterResolve: '7' },
    { name: 'a 400: ensure takes the first free slot, resolve the remembered one', create: { status: 400, body: { detail: 'x' } }, list: free, ensure: 7, resolve: 12, keysAfterResolve: '12' },
    { name: 'a 409 without an own slot', create: { status: 409, body: { detail: 'full' } }, list: othersOnly, ensure: null, resolve: 'limit', keysAfterResolve: null },
    { name: 'device_limit in a 422 body', create: { status: 422, body: { detail: 'device_limit reached' } }, list: othersOnly, ensure: null, resolve: 'limit', keysAfterResolve: null },
    { name: 'a 400 without an own slot', create: { status: 400, body: { detail: 'x' } }, list: { status: 200, body: [] }, ensure: null, resolve: 'none', keysAfterResolve: '12' },
    // the creation failed: that, not "no slot", is what the panel said
    { name: 'a 500 on a new installation', create: { status: 500, raw: 'oops' }, list: own, stored: false, ensure: null, resolve: 'HTTP 500 on /devices — oops', keysAfterResolve: null },
    { name: 'a 500 on a new installation takes a free slot', create: { status: 500, raw: 'oops' }, list: free, stored: false, ensure: 7, resolve: 7, keysAfterResolve: '7' },
    // a path or body that merely contains "409" or "400" is no refusal
    { name: 'digits in a 500 body are no refusal', create: { status: 500, body: { detail: 'trace 409 400' } }, list: own, ensure: 12, resolve: 12, keysAfterResolve: '12' },
  ];

  it.each(cases)('$name', async ({ create, list, stored = true, ensure, resolve, keysAfterResolve }) => {
    for (const run of ['ensure', 'resolve'] as const) {
      const keys: Record<string, string> = stored ? { 'zvk.slotId': '12', 'zvk.currentDeviceSlotId': '12' } : {};
      const { core, fake, storage } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't', ...keys }) });
      core.setDeviceIdProvider(async () => INSTALL_ID);
      fake.reply('POST /client-portal/devices', create);
      fake.reply('GET /client-portal/devices', list);
      if (run === 'ensure') {
        expect(await core.ensureDevice('Windows')).toBe(ensure);
        continue;
      }
      const outcome = await core.resolveSlot().then(
        (id) => id,
        (e: Error) => (e instanceof core.DeviceLimitError ? 'limit' : e.message === 'No device slot available' ? 'none' : e.message),
      );
      expect(outcome).toBe(resolve);
      expect(storage.values.get('zvk.slotId') ?? null).toBe(keysAfterResolve);
      expect(storage.values.get('zvk.currentDeviceSlotId') ?? null).toBe(keysAfterResolve);
      // a desktop slot is labelled after its platform
      expect(fake.requests.find((r) => r.method === 'POST')?.body).toEqual({ label: 'Windows 07D4' });
    }
  });

  // The limit and "no slot" need the panel's answer to both the list and the creation; without
  // it the failure is thrown and the slot keys stay.
  const offline = new TypeError('Failed to fetch');
  const failures: Array<{ name: string; create: Reply; list: Reply; thrown: unknown; status: number | null }> = [
    { name: 'no answer at all', create: offline, list: offline, thrown: TypeError, status: null },
    { name: 'server errors: the creation\'s is thrown', create: { status: 503, raw: '' }, list: { status: 502, raw: '' }, thrown: Error, status: 503 },
    { name: 'a limit refusal, the list without an answer', create: { status: 409, body: { detail: 'device_limit: 1' } }, list: offline, thrown: TypeError, status: null },
    { name: 'a limit refusal, the list with an error', create: { status: 409, body: { detail: 'device_limit: 1' } }, list: { status: 500, raw: '' }, thrown: Error, status: 500 },
    { name: 'a 400 refusal, the list without an answer', create: { status: 400, body: { detail: 'x' } }, list: offline, thrown: TypeError, status: null },
    { name: 'a creation without an id, the list with an error', create: { status: 204 }, list: { status: 503, raw: '' }, thrown: Error, status: 503 },
  ];
  it.each(failures)('resolveSlot: $name', async ({ create, list, thrown, status }) => {
    const keys = { 'zvk.slotId': '12', 'zvk.currentDeviceSlotId': '12' };
    const { core, fake, storage } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't', ...keys }) });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('POST /client-portal/devices', create);
    fake.reply('GET /client-portal/devices', list);
    const failure = await core.resolveSlot().then(() => null, (e: unknown) => e);
    expect(failure).toBeInstanceOf(thrown);
    expect(failure).not.toBeInstanceOf(core.DeviceLimitError);
    expect(failure).not.toBeInstanceOf(core.NoDeviceSlotError);
    expect(core.httpStatusOf(failure)).toBe(status);
    expect(storage.values.get('zvk.slotId')).toBe('12');
    expect(storage.values.get('zvk.currentDeviceSlotId')).toBe('12');
  });

  it('two creations at once send one request', async () => {
    const { core, fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
    core.setDeviceIdProvider(async () => INSTALL_ID);
    fake.reply('POST /client-portal/devices', { status: 201, body: { id: 5 } });
    expect(await Promise.all([core.ensureDevice('Windows'), core.resolveSlot()])).toEqual([5, 5]);
    expect(fake.paths().filter((p) => p === 'POST /client-portal/devices')).toHaveLength(1);
  });

  it('removing a device forgets only its own keys and encodes its id', async () => {
    const stored = { 'zvk.token': 't', 'zvk.slotId': 'a/b', 'zvk.currentDeviceSlotId': '7', 'zvk.lastSwitch.a/b': '3' };
    const { core, fake, storage } = await freshCore({ storage: new MemoryStorage(stored) });
    fake.reply('DELETE /client-portal/devices/a%2Fb', { status: 200, body: { status: 'deleted' } });
    fake.reply('POST /client-portal/devices/a%2Fb/release', { status: 200, body: {} });
    await core.removeDevice('a/b');
    const { 'zvk.deviceId': _id, ...left } = storage.snapshot();
    expect(left).toEqual({ 'zvk.token': 't', 'zvk.currentDeviceSlotId': '7' });
    await core.releaseDevice('a/b');
    expect(fake.requests[1]).toMatchObject({ method: 'POST', body: {} });
  });
});
