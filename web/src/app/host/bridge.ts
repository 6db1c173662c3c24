// The page side of the bridge the desktop program injects before the page's own scripts run.
// Everything crosses as JSON text, so object key order survives the trip.
export interface NativeBridge {
  // Resolves with the command's result as JSON text. Rejects with a CommandError object
  // ({"code": ..., "data": ...}) or, for failures found before the command ran, a plain string.
  invoke(command: string, argsJson: string): Promise<string>;
  // Calls handler with each event's payload as JSON text; returns an id for unlisten.
  listen(event: string, handler: (payloadJson: string) => void): number | Promise<number>;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __TESSALINE__?: NativeBridge;
  }
}

export function nativeBridge(): NativeBridge {
  const bridge = window.__TESSALINE__;
  if (!bridge) throw new Error('desktop bridge unavailable');
  return bridge;
}

function parseJson(text: unknown): unknown {
  if (typeof text !== 'string') return text ?? null;
  if (text === '') return null;
  return JSON.parse(text);
}

// A rejection as the page's code expects it: a CommandError object or a plain text.
function rejectionReason(reason: unknown): unknown {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  const json = (reason as { json?: unknown } | null)?.json;
  if (typeof json === 'string') {
    try {
      return JSON.parse(json);
    } catch {
      return json;
    }
  }
  return reason;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply: string;
  try {
    reply = await nativeBridge().invoke(command, JSON.stringify(args));
  } catch (reason) {
    throw rejectionReason(reason);
  }
  return parseJson(reply) as T;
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
