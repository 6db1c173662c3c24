// Time limits for panel calls: a stalled request must not leave a connect waiting forever.
export const PANEL_CALL_LIMIT_MS = 20_000;
export const PROBE_LIMIT_MS = 5_000;

export class TimeLimitError extends Error {
  constructor(what: string, ms: number) {
    super(`${what} did not answer within ${Math.round(ms / 1000)} s`);
    this.name = 'TimeLimitError';
  }
}

// Runs `work` with an abort signal that fires after `ms`; a run cut off that way fails with
// a TimeLimitError naming `what`, whatever the aborted call threw.
export async function withTimeLimit<T>(what: string, ms: number, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  let expired = false;
  const timer = setTimeout(() => {
    expired = true;
    controller.abort();
  }, ms);
  try {
    return await Promise.race([
      work(controller.signal),
      new Promise<never>((_, reject) => {
        controller.signal.addEventListener('abort', () => reject(new TimeLimitError(what, ms)), { once: true });
      }),
    ]);
  } catch (failure) {
    if (expired) throw new TimeLimitError(what, ms);
    throw failure;
  } finally {
    clearTimeout(timer);
  }
}
