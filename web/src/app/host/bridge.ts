// The page side of the bridge the desktop program injects at document start
// (window.__TESSALINE_IPC__). Arguments and results cross it as JSON text, so key order survives.
export interface EventMessage<T> {
  event: string;
  payload: T;
}

export interface NativeBridge {
  // Resolves with the command's result. Rejects with a CommandError object ({code, data}) or,
  // for failures found before the command ran, a plain string.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<() => Promise<void> | void>;
}

declare global {
  interface Window {
    __TESSALINE_IPC__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge {
  const bridge = window.__TESSALINE_IPC__;
  if (!bridge) throw 'desktop bridge unavailable';
  return bridge;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await nativeBridge().invoke(command, args)) as T;
}

export type Unlisten = () => void;

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const stop = await nativeBridge().listen<T>(event, (message) => handler(message.payload));
  return () => {
    Promise.resolve()
      .then(stop)
      .catch(() => {});
  };
}
