import { describe, expect, it } from 'vitest';
import { freshCore, MemoryStorage, ORIGIN } from '../../test/fakes';

describe('readAccountMarkers', () => {
  const cases: Array<{ name: string; stored: Record<string, string>; markers: [boolean, boolean]; reads: string[] }> = [
    { name: 'a new installation', stored: {}, markers: [false, false], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount', 'zvk.deviceId', 'zvk.autoBootstrapPending'] },
    { name: 'an automatic account', stored: { 'zvk.autoDeviceKey': 'dk' }, markers: [true, false], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount', 'zvk.deviceId', 'zvk.autoBootstrapPending'] },
    { name: 'the legacy marker stops after two reads', stored: { 'zvk.autoLegacyAccount': '1', 'zvk.deviceId': 'x'.repeat(20) }, markers: [false, true], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount'] },
    { name: 'a device id alone may be an earlier account', stored: { 'zvk.deviceId': 'x'.repeat(20) }, markers: [false, true], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount', 'zvk.deviceId', 'zvk.autoBootstrapPending'] },
    { name: 'a device id with our pending marker is an interrupted set-up', stored: { 'zvk.deviceId': 'x'.repeat(20), 'zvk.autoBootstrapPending': `v1:${ORIGIN}` }, markers: [false, false], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount', 'zvk.deviceId', 'zvk.autoBootstrapPending'] },
    { name: 'a pending marker of another origin does not count', stored: { 'zvk.deviceId': 'x'.repeat(20), 'zvk.autoBootstrapPending': 'v1:https://other.test' }, markers: [false, true], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount', 'zvk.deviceId', 'zvk.autoBootstrapPending'] },
    { name: 'a legacy marker other than "1" does not count', stored: { 'zvk.autoLegacyAccount': '0' }, markers: [false, false], reads: ['zvk.autoDeviceKey', 'zvk.autoLegacyAccount', 'zvk.deviceId', 'zvk.autoBootstrapPending'] },
  ];

  it.each(cases)('$name', async ({ stored, markers, reads }) => {
    const storage = new MemoryStorage(stored);
    const { core } = await freshCore({ storage });
    expect(await core.readAccountMarkers()).toEqual({ hasAutoDeviceKey: markers[0], hasLegacyAccount: markers[1] });
    expect(storage.reads).toEqual(reads);
  });

  const failures: Array<[string, string, unknown, string, string]> = [
    ['zvk.autoDeviceKey', 'auto_key', Object.assign(new Error('Could not decrypt value'), { code: 'ERR_DECRYPT' }), 'decrypt', 'ERR_DECRYPT'],
    ['zvk.autoLegacyAccount', 'legacy_marker', 'Access denied', 'permission', 'UNSPECIFIED'],
    ['zvk.deviceId', 'device_id', { code: 'storage', data: { message: 'kv folder unavailable' } }, 'module', 'UNSPECIFIED'],
    ['zvk.autoBootstrapPending', 'bootstrap_marker', new Error('weird'), 'unknown', 'UNSPECIFIED'],
  ];

  it.each(failures)('a failing read of %s is stage %s', async (key, stage, cause, category, nativeCode) => {
    const storage = new MemoryStorage();
    storage.failReads.set(key, cause);
    const { core } = await freshCore({ storage });
    const failure = await core.readAccountMarkers().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(core.AutoAccountStorageReadError);
    expect(failure).toMatchObject({ stage, category, nativeCode, message: 'Protected account storage is unavailable' });
    expect(storage.reads.at(-1)).toBe(key);
  });
});

describe('storage failure categories', () => {
  const cases: Array<[string, string]> = [
    ['Argument cannot be cast to String', 'interop'],
    ['javax.crypto.AEADBadTagException', 'decrypt'],
    ['BadPaddingException', 'decrypt'],
    ['Keychain error -25300', 'keystore'],
    ['SharedPreferences corrupted', 'preferences'],
    ['shared_pref missing', 'preferences'],
    ['Invalid JSON item', 'preferences'],
    ['native module not linked', 'module'],
    ['SecurityException thrown', 'permission'],
    ['nothing matches', 'unknown'],
  ];
  it.each(cases)('%s -> %s', async (message, category) => {
    const { core } = await freshCore();
    expect(core.storageFailureCategory(new Error(message))).toBe(category);
  });

  it('takes only well-formed native codes', async () => {
    const { core } = await freshCore();
    expect(core.storageFailureCode({ code: 'ERR_KEY_GONE_1' })).toBe('ERR_KEY_GONE_1');
    expect(core.storageFailureCode({ code: 'ERR_lower' })).toBe('UNSPECIFIED');
    expect(core.storageFailureCode({ code: `ERR_${'A'.repeat(41)}` })).toBe('UNSPECIFIED');
    expect(core.storageFailureCode({ code: 42 })).toBe('UNSPECIFIED');
  });
});

describe('markLegacyAccount', () => {
  it('marks only an installation without a device key', async () => {
    const plain = await freshCore();
    await plain.core.markLegacyAccount();
    expect(plain.storage.values.get('zvk.autoLegacyAccount')).toBe('1');

    const auto = await freshCore({ storage: new MemoryStorage({ 'zvk.autoDeviceKey': 'dk' }) });
    await auto.core.markLegacyAccount();
    expect(auto.storage.values.has('zvk.autoLegacyAccount')).toBe(false);
  });
});
