// The Home screen's unread-count reader: one read at a time, each bounded by a time limit.
export interface UnreadPoller {
  refresh(): void;
  stop(): void;
}

export function createUnreadPoller(
  read: (signal: AbortSignal) => Promise<number>,
  onValue: (count: number) => void,
  timeoutMs = 8000,
): UnreadPoller {
  let stopped = false;
  let running: AbortController | null = null;
  return {
    refresh() {
      if (stopped || running) return;
      const controller = new AbortController();
      running = controller;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => {
          controller.abort();
          reject(new Error('Support read timed out'));
        }, timeoutMs);
      });
      Promise.race([read(controller.signal), timeout])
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
