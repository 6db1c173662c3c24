import { KEYS, storage } from './storage';
import { currentApiBase, currentPanelOrigin } from './origin';
import { getClientPlatform } from './platform';
import { getDeviceId } from './accounts/deviceId';
import { readDeviceKey } from './accounts/deviceKey';
import { DeviceNotAuthorizedError, PanelHttpError } from './errors';
import { sendableInHeader } from './headerValue';
import { apiEvents, SESSION_EXPIRED_EVENT } from './events';
import { PANEL_CALL_LIMIT_MS, TimeLimitError, withTimeLimit } from './timeLimit';

export interface SessionContext {
  baseUrl: string;
  token: string;
}

export const CLIENT_APP = 'tessaline';
export const SESSION_EXPIRED_TEXT = 'HTTP 401: session expired';

const PANEL = 'The panel';

// Statuses whose replies carry no body (a Response built with one throws).
const NULL_BODY_STATUSES = new Set([101, 204, 205, 304]);

// A call whose caller gave no abort signal of its own is cut off after the request layer's
// limit: a stalled panel must never leave a screen or a connect waiting for ever. The limit
// covers the reply's body too: a head followed by a stalled body is no answer either.
export async function panelFetch(url: string, init?: RequestInit): Promise<Response> {
  if (!currentPanelOrigin()) throw new Error('Choose your provider server first.');
  if (init?.signal) return fetch(url, init);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PANEL_CALL_LIMIT_MS);
  try {
    const response = await fetch(url, { ...init, signal: controller.signal });
    const body = NULL_BODY_STATUSES.has(response.status) ? null : await response.arrayBuffer();
    return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
  } catch (failure) {
    if (controller.signal.aborted) throw new TimeLimitError(PANEL, PANEL_CALL_LIMIT_MS);
    throw failure;
  } finally {
    clearTimeout(timer);
  }
}

export async function sessionContext(): Promise<SessionContext> {
  return { baseUrl: currentApiBase(), token: (await storage.getItem(KEYS.token)) ?? '' };
}

export async function checkSessionContext(context: SessionContext): Promise<void> {
  const stored = await storage.getItem(KEYS.token);
  if (context.baseUrl !== currentApiBase() || stored !== context.token) {
    throw new Error('Session changed. Please reopen Plans.');
  }
}

async function readTokenOrNone(): Promise<string | null> {
  try {
    return await storage.getItem(KEYS.token);
  } catch {
    return null;
  }
}

function requestHeaders(init: RequestInit | undefined, token: string, deviceId: string, deviceKey: string | null): Headers {
  const headers = new Headers(init?.headers);
  headers.set('content-type', 'application/json');
  headers.set('authorization', token ? `Bearer ${token}` : '');
  headers.set('X-Device-Id', deviceId);
  if (deviceKey) headers.set('X-App-Device-Key', deviceKey);
  else headers.delete('X-App-Device-Key');
  headers.set('X-Client-App', CLIENT_APP);
  const platform = getClientPlatform();
  if (platform) headers.set('X-Client-Platform', platform);
  return headers;
}

function withBody(prefix: string, body: string): string {
  return body ? `${prefix} — ${body.slice(0, 200)}` : prefix;
}

async function bodyText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

function deviceNotAuthorized(body: string): DeviceNotAuthorizedError | null {
  let detail: unknown;
  try {
    detail = (JSON.parse(body) as { detail?: unknown })?.detail;
  } catch {
    return null;
  }
  if (!detail || typeof detail !== 'object') return null;
  const d = detail as Record<string, unknown>;
  if (d.code !== 'DEVICE_NOT_AUTHORIZED') return null;
  const label = typeof d.slot_label === 'string' && d.slot_label ? d.slot_label : 'this device';
  const message = typeof d.message === 'string' && d.message ? d.message : 'Device not authorised for this subscription';
  const slotId = typeof d.slot_id === 'number' ? d.slot_id : null;
  return new DeviceNotAuthorizedError(label, message, slotId);
}

async function forgetExpiredSession(tokenUsed: string, baseUsed: string): Promise<void> {
  // A call sent without a token has no session to forget (an absent token is not the empty one).
  const now = await readTokenOrNone();
  if (now !== tokenUsed || baseUsed !== currentApiBase()) return;
  await storage.removeItem(KEYS.token);
  await storage.removeItem(KEYS.user).catch(() => {});
  await storage.removeItem(KEYS.sub).catch(() => {});
  apiEvents.emit(SESSION_EXPIRED_EVENT);
}

// Panel calls counted as they are sent, and the latest of them that got an answer: a call still
// waiting while a later one was answered is stalled, while the panel itself answers.
let callsSent = 0;
let latestAnswered = 0;

export function panelCallsSent(): number {
  return callsSent;
}

// True when a call sent after the first `calls` calls has been answered (with any status).
export function panelAnsweredSince(calls: number): boolean {
  return latestAnswered > calls;
}

export async function panelRequest(path: string, init?: RequestInit, context?: SessionContext): Promise<Response> {
  const token = context?.token ? context.token : ((await storage.getItem(KEYS.token)) ?? '');
  const deviceId = await getDeviceId();
  const deviceKey = await readDeviceKey().catch(() => null);
  if (context) await checkSessionContext(context);
  const base = context ? context.baseUrl : currentApiBase();
  // One stored before such tokens were refused: a session no call can carry has ended.
  if (!sendableInHeader(token)) {
    await forgetExpiredSession(token, base);
    throw new PanelHttpError(401, path, '', SESSION_EXPIRED_TEXT);
  }
  const call = ++callsSent;
  const response = await panelFetch(base + path, {
    ...init,
    headers: requestHeaders(init, token, deviceId, deviceKey),
  });
  latestAnswered = Math.max(latestAnswered, call);
  if (response.status === 401) {
    await forgetExpiredSession(token, base);
    throw new PanelHttpError(401, path, '', SESSION_EXPIRED_TEXT);
  }
  if (response.status === 403) {
    const body = await bodyText(response);
    throw deviceNotAuthorized(body) ?? new PanelHttpError(403, path, body, withBody(`HTTP 403 on ${path}`, body));
  }
  if (response.status < 200 || response.status > 299) {
    const body = await bodyText(response);
    throw new PanelHttpError(response.status, path, body, withBody(`HTTP ${response.status} on ${path}`, body));
  }
  return response;
}

export async function panelJson<T = unknown>(path: string, init?: RequestInit, context?: SessionContext): Promise<T | null> {
  // the limit covers the reply's body as well
  if (!init?.signal) {
    return withTimeLimit(PANEL, PANEL_CALL_LIMIT_MS, (signal) => panelJson<T>(path, { ...init, signal }, context));
  }
  const response = await panelRequest(path, init, context);
  if (response.status === 204) return null;
  const value = (await response.json()) as T;
  if (context) await checkSessionContext(context);
  return value;
}
