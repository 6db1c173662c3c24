import { describe, expect, it } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage } from '../../test/fakes';

const STORED_ID = 'stored-device-id-0001';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('getDeviceId', () => {
  const cases: Array<{
    name: string;
    provider?: () => Promise<string>;
    stored?: string;
    failRead?: boolean;
    expected: string | RegExp;
    storedAfter: string | RegExp;
  }> = [
    { name: 'the installation id', provider: async () => INSTALL_ID, stored: STORED_ID, expected: INSTALL_ID, storedAfter: INSTALL_ID },
    { name: 'a 15-character answer falls back to the stored id', provider: async () => 'x'.repeat(15), stored: STORED_ID, expected: STORED_ID, storedAfter: STORED_ID },
    { name: 'exactly 16 characters is enough', provider: async () => 'y'.repeat(16), expected: 'y'.repeat(16), storedAfter: 'y'.repeat(16) },
    { name: 'a failing source falls back to the stored id', provider: () => Promise.reject(new Error('no')), stored: STORED_ID, expected: STORED_ID, storedAfter: STORED_ID },
    { name: 'a short stored id gives a new random one', stored: 'short', expected: UUID_V4, storedAfter: UUID_V4 },
    { name: 'an unreadable store gives a new random one', stored: STORED_ID, failRead: true, expected: UUID_V4, storedAfter: UUID_V4 },
  ];

  it.each(cases)('$name', async ({ provider, stored, failRead, expected, storedAfter }) => {
    const storage = new MemoryStorage(stored ? { 'zvk.deviceId': stored } : {});
    if (failRead) storage.failReads.set('zvk.deviceId', new Error('locked'));
    const { core } = await freshCore({ storage });
    if (provider) core.setDeviceIdProvider(provider);
    const id = await core.getDeviceId();
    expect(id).toMatch(expected);
    expect(storage.values.get('zvk.deviceId')).toMatch(storedAfter);
    if (expected instanceof RegExp) expect(storage.values.get('zvk.deviceId')).toBe(id);
  });

  it('concurrent callers share one lookup, and a new source clears the cache', async () => {
    const { core } = await freshCore();
    let calls = 0;
    core.setDeviceIdProvider(async () => {
      calls += 1;
      return INSTALL_ID;
    });
    const ids = await Promise.all([core.getDeviceId(), core.getDeviceId(), core.getDeviceId()]);
    expect(ids).toEqual([INSTALL_ID, INSTALL_ID, INSTALL_ID]);
    expect(calls).toBe(1);
    await core.getDeviceId();
    expect(calls).toBe(1);
    core.setDeviceIdProvider(async () => 'another-installation-id');
    expect(await core.getDeviceId()).toBe('another-installation-id');
  });
});
