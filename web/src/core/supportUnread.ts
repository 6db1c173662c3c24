import { panelJson, sessionContext, type SessionContext } from './request';

// The help desk's unread count, as the Home screen's badge polls it.
export const UNREAD_READ_LIMIT_MS = 8000;

// Bound to the session it started with: a count read across a sign-out or an account change is refused.
export async function fetchSupportUnreadCount(signal?: AbortSignal, context?: SessionContext): Promise<number> {
  const session = context ?? (await sessionContext());
  const reply = await panelJson<{ unread?: unknown }>('/support/unread-count', { signal, cache: 'no-store' }, session);
  const unread = reply?.unread;
  if (typeof unread !== 'number' || !Number.isSafeInteger(unread) || unread < 0) {
    throw new Error('Invalid support unread count');
  }
  return unread;
}

export interface UnreadPoller {
  refresh(): void;
  stop(): void;
}

// One read at a time, each cut off after `timeoutMs`; failures keep the last value.
export function createUnreadPoller(
  read: (signal: AbortSignal) => Promise<number>,
  onValue: (count: number) => void,
  timeoutMs = UNREAD_READ_LIMIT_MS,
): UnreadPoller {
  let stopped = false;
  let running: AbortController | null = null;
  return {
    refresh() {
      if (stopped || running) return;
      const controller = new AbortController();
      running = controller;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const limit = new Promise<never>((_, reject) => {
        timer = setTimeout(() => {
          controller.abort();
          reject(new Error('Support read timed out'));
        }, timeoutMs);
      });
      Promise.race([read(controller.signal), limit])
        .then((count) => {
          if (!stopped && !controller.signal.aborted) onValue(count);
        })
        .catch(() => {})
        .finally(() => {
          clearTimeout(timer);
          if (running === controller) running = null;
        });
    },
    stop() {
      stopped = true;
      running?.abort();
    },
  };
}

export function formatUnreadBadge(count: unknown): string {
  const n = typeof count === 'number' && Number.isFinite(count) ? Math.max(0, Math.trunc(count)) : 0;
  return n > 99 ? '99+' : String(n);
}
