import { describe, expect, it } from 'vitest';
import { freshCore } from '../test/fakes';

describe('network monitor facade', () => {
  it('moves earlier subscribers to the installed monitor and unsubscribes cleanly', async () => {
    const { core } = await freshCore();
    const seen: string[] = [];
    const stop = core.getNetworkMonitor().onChange((state) => seen.push(state));
    const live = new Set<(s: 'online' | 'offline') => void>();
    const monitor = {
      onChange(cb: (s: 'online' | 'offline') => void) {
        live.add(cb);
        queueMicrotask(() => cb('online'));
        return () => live.delete(cb);
      },
    };
    core.setNetworkMonitor(monitor);
    await Promise.resolve();
    expect(seen).toEqual(['online']);
    for (const cb of live) cb('offline');
    expect(seen).toEqual(['online', 'offline']);

    core.setNetworkMonitor({ onChange: () => { throw new Error('broken'); } });
    expect(live.size).toBe(0);
    stop();
    core.setNetworkMonitor(monitor);
    expect(live.size).toBe(0);
  });
});

describe('apiEvents', () => {
  it('calls every listener in order even when one throws', async () => {
    const { core } = await freshCore();
    const calls: number[] = [];
    const emitter = new core.ApiEventEmitter();
    const second = () => calls.push(2);
    emitter.on('x', () => calls.push(1)).on('x', () => { throw new Error('boom'); }).on('x', second);
    expect(emitter.emit('x')).toBe(true);
    emitter.off('x', second);
    expect(emitter.listenerCount('x')).toBe(2);
    emitter.removeAllListeners();
    expect(emitter.emit('x')).toBe(false);
    expect(calls).toEqual([1, 2]);
  });
});
