import { createStore } from 'zustand/vanilla';
import { KEYS, storage } from './storage';
import { getVpnBridge, onBridgeStatusChange } from './vpnBridge';
import { apiEvents, SESSION_EXPIRED_EVENT } from './events';

// The core's own connection record. On the desktop no screen shows it; it takes the tunnel
// down when the panel ends the session and forgets the active session when the tunnel stops.
export type CorePhase = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface ConnectionRecord {
  phase: CorePhase;
  stage: string;
  disconnect(): Promise<void>;
}

export const DISCONNECT_WAIT_MS = 4000;

function withTimeout(promise: Promise<unknown>, ms: number): Promise<unknown> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export const connectionRecord = createStore<ConnectionRecord>()((set) => ({
  phase: 'idle',
  stage: '',
  async disconnect() {
    try {
      set({ phase: 'disconnecting', stage: 'Disconnecting…' });
      await withTimeout(
        Promise.resolve()
          .then(() => getVpnBridge().disconnect())
          .catch(() => {}),
        DISCONNECT_WAIT_MS,
      );
      set({ phase: 'idle', stage: '' });
      await storage.removeItem(KEYS.activeSession);
    } catch {
      // best effort: the session is gone either way
    }
  },
}));

apiEvents.on(SESSION_EXPIRED_EVENT, () => {
  void connectionRecord.getState().disconnect();
});

onBridgeStatusChange((status) => {
  if (status.state === 'idle' || status.state === 'error') {
    Promise.resolve()
      .then(() => storage.removeItem(KEYS.activeSession))
      .catch(() => {});
  }
});
