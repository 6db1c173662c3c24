import { describe, expect, it } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage, type Reply } from '../test/fakes';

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
      name: 'a failure that is no refusal prefers the remembered slot',
      create: { status: 500, raw: 'oops' },
      list: { status: 200, body: [{ id: 3, is_bound: false }, { id: 5, is_bound: true }] },
      stored: { 'zvk.slotId': '5' },
      result: 5,
      slot: '5',
    },
    {
      name: 'a refusal skips the remembered slot for a free one',
      create: { status: 409, body: { detail: 'device_limit: 1' } },
      list: { status: 200, body: [{ id: 5, is_bound: true }, { id: 3, is_bound: null }] },
      stored: { 'zvk.slotId': '5' },
      result: 3,
      slot: '3',
    },
    {
      name: 'a refusal without a free slot forgets the slot keys',
      create: { status: 400, body: { detail: 'bad label' } },
      list: { status: 200, body: [{ id: 5, is_bound: true }] },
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
