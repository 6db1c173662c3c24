// The page side of the bridge the desktop program injects at document start
// (window.__TESSALINE__). Arguments, results and event payloads cross it as JSON text, so
// object key order survives the trip.
export interface NativeBridge {
  // Resolves with the command's result as JSON text. Rejects with a CommandError object
  // ({code, data}) or, for failures found before the command ran, a plain string.
  invoke(command: string, argsJson: string): Promise<string>;
  // Calls handler with each event's payload as JSON text; resolves to an id for unlisten.
  listen(event: string, handler: (payloadJson: string) => void): Promise<number>;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __TESSALINE__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge {
  const bridge = window.__TESSALINE__;
  if (!bridge) throw 'desktop bridge unavailable';
  return bridge;
}

function parseJson(text: unknown): unknown {
  if (typeof text !== 'string' || text === '') return text ?? null;
  return JSON.parse(text);
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return parseJson(await nativeBridge().invoke(command, JSON.stringify(args))) as T;
}

export type Unlisten = () => void;

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = nativeBridge();
  const id = await bridge.listen(event, (payloadJson) => {
    let payload: unknown;
    try {
      payload = parseJson(payloadJson);
    } catch {
      return;
    }
    handler(payload as T);
  });
  return () => bridge.unlisten(id);
}
