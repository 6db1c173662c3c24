import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const invoke = vi.fn();
vi.mock('../host', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

import { freshCore, MemoryStorage } from '../../test/fakes';

async function configStore(storage: MemoryStorage) {
  const { core } = await freshCore({ storage });
  const { useConfigStore } = await import('./config');
  // the store must use the same core copy as the test
  expect(core.currentSecureStorage()).toBe(storage);
  setActivePinia(createPinia());
  return useConfigStore();
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('config store', () => {
  beforeEach(() => {
    invoke.mockReset();
    document.documentElement.removeAttribute('data-theme');
  });

  it('loads the stored settings with the start-at-log-on flag and applies the theme', async () => {
    invoke.mockResolvedValueOnce(true);
    const store = await configStore(new MemoryStorage({ 'zvk.settings': '{"theme":"dark","dns":"google"}' }));
    await store.load();
    expect(invoke).toHaveBeenCalledWith('autostart_enabled');
    expect(store.settings).toMatchObject({ theme: 'dark', dns: 'google', autostart: true, protocol: 'auto' });
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('a failing start-at-log-on read counts as off', async () => {
    invoke.mockRejectedValueOnce('state not managed');
    const store = await configStore(new MemoryStorage());
    await store.load();
    expect(store.settings.autostart).toBe(false);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('patch of a setting writes the whole record without autostart', async () => {
    const storage = new MemoryStorage({ 'zvk.settings': '{"protocol":"awg"}' });
    invoke.mockResolvedValueOnce(true);
    const store = await configStore(storage);
    await store.load();
    store.patch('dns', 'quad9');
    expect(store.settings.dns).toBe('quad9');
    await flush();
    const saved = JSON.parse(storage.values.get('zvk.settings')!);
    expect(saved).not.toHaveProperty('autostart');
    expect(saved).toMatchObject({ protocol: 'awg', dns: 'quad9', reconnectOnNetworkChange: true });
  });

  it('patch of autostart calls the desktop and stores nothing', async () => {
    const storage = new MemoryStorage();
    const store = await configStore(storage);
    invoke.mockResolvedValueOnce(null);
    store.patch('autostart', true);
    await flush();
    expect(invoke).toHaveBeenCalledWith('set_autostart', { enabled: true });
    expect(storage.values.has('zvk.settings')).toBe(false);
    expect(store.settings.autostart).toBe(true);
  });

  it('a failed autostart change puts the switch back and shows the error', async () => {
    const store = await configStore(new MemoryStorage());
    invoke.mockRejectedValueOnce({ code: 'storage', data: { message: 'write Run value: Access is denied. (os error 5)' } });
    store.patch('autostart', true);
    expect(store.settings.autostart).toBe(true);
    await flush();
    expect(store.settings.autostart).toBe(false);
    const { useUiStore } = await import('./ui');
    expect(useUiStore().error).toMatchObject({
      title: 'Could not change start at log-on',
      body: 'write Run value: Access is denied. (os error 5)',
    });
  });
});
