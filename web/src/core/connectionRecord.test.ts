import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshCore, MemoryStorage } from '../test/fakes';

describe('session expiry takes the tunnel down', () => {
  afterEach(() => vi.useRealTimers());

  it('disconnects through the bridge, waits at most 4 s, then forgets the active session', async () => {
    const { core, storage } = await freshCore({ storage: new MemoryStorage({ 'zvk.activeSession': '{"region":"de"}' }) });
    vi.useFakeTimers();
    const disconnect = vi.fn(() => new Promise<void>(() => {}));
    core.setVpnBridge({
      connect: async () => {},
      disconnect,
      getStatus: async () => ({ state: 'idle', bytesRx: 0, bytesTx: 0 }),
      onStatusChange: () => () => {},
    });
    core.apiEvents.emit('zvk.401');
    await vi.advanceTimersByTimeAsync(0);
    expect(disconnect).toHaveBeenCalledTimes(1);
    expect(core.connectionRecord.getState()).toMatchObject({ phase: 'disconnecting', stage: 'Disconnecting…' });
    expect(core.accountRecord.getState()).toMatchObject({ token: null, user: null, status: 'unauthenticated' });
    await vi.advanceTimersByTimeAsync(3999);
    expect(storage.values.has('zvk.activeSession')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.connectionRecord.getState().phase).toBe('idle');
    expect(storage.values.has('zvk.activeSession')).toBe(false);
  });

  it('a stopped tunnel reported by the bridge forgets the active session', async () => {
    const { core, storage } = await freshCore({ storage: new MemoryStorage({ 'zvk.activeSession': '{}' }) });
    let report: ((s: { state: 'idle' | 'error' | 'connected'; bytesRx: number; bytesTx: number }) => void) | null = null;
    core.setVpnBridge({
      connect: async () => {},
      disconnect: async () => {},
      getStatus: async () => ({ state: 'idle', bytesRx: 0, bytesTx: 0 }),
      onStatusChange: (cb) => {
        report = cb;
        return () => {};
      },
    });
    report!({ state: 'connected', bytesRx: 0, bytesTx: 0 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(storage.values.has('zvk.activeSession')).toBe(true);
    report!({ state: 'error', bytesRx: 0, bytesTx: 0 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(storage.values.has('zvk.activeSession')).toBe(false);
  });
});
