import { describe, expect, it } from 'vitest';
import { freshCore, MemoryStorage } from '../test/fakes';

describe('loadSettings', () => {
  const cases: Array<{ name: string; stored?: string; failRead?: boolean; expected: Record<string, unknown> }> = [
    { name: 'nothing stored gives the defaults', expected: {} },
    { name: 'a partial record keeps its fields', stored: '{"protocol":"awg"}', expected: { protocol: 'awg' } },
    {
      name: 'stored fields win and unknown ones are kept',
      stored: '{"dns":"quad9","autoConnect":true,"legacyField":5}',
      expected: { dns: 'quad9', autoConnect: true, legacyField: 5 },
    },
    { name: 'values are not checked', stored: '{"theme":"dark","protocol":"nope"}', expected: { theme: 'dark', protocol: 'nope' } },
    { name: 'text that is not JSON gives the defaults', stored: '{protocol:', expected: {} },
    { name: 'a JSON value that is no object gives the defaults', stored: '42', expected: {} },
    { name: 'a failed read gives the defaults', stored: '{"dns":"google"}', failRead: true, expected: {} },
  ];

  it.each(cases)('$name', async ({ stored, failRead, expected }) => {
    const storage = new MemoryStorage(stored === undefined ? {} : { 'zvk.settings': stored });
    if (failRead) storage.failReads.set('zvk.settings', new Error('storage unavailable'));
    const { core } = await freshCore({ storage });
    expect(await core.loadSettings()).toEqual({ ...core.defaultSettings(), ...expected });
  });

  it('the defaults are the documented ones', async () => {
    const { core } = await freshCore();
    expect(core.defaultSettings()).toEqual({
      autoConnect: false,
      reconnectOnNetworkChange: true,
      killSwitch: false,
      protocol: 'auto',
      tunnelingMode: 'all',
      tunnelingApps: [],
      dns: 'server',
      dnsLeakProtection: true,
      theme: 'light',
      simpleMode: false,
    });
  });

  it('storage access before a storage is installed names the missing seam', async () => {
    const { vi } = await import('vitest');
    vi.resetModules();
    const core = await import('@tessaline/core');
    await expect(core.saveSettings(core.defaultSettings())).rejects.toThrow(
      '@tessaline/core: SecureStorage not initialised. Call setSecureStorage() with the platform-specific implementation before importing the API client.',
    );
  });
});
