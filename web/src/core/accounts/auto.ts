import { KEYS, storage, currentSecureStorage, type SecureStorage } from '../storage';
import { currentApiBase, currentPanelOrigin } from '../origin';
import { getClientPlatform } from '../platform';
import { CLIENT_APP, panelFetch } from '../request';
import { getDeviceId } from './deviceId';
import { readDeviceKey, storeDeviceKey } from './deviceKey';
import { readAccountMarkers, pendingBootstrapMarker } from './markers';
import { readToken } from './token';
import { clearSlotKeys } from './slotKeys';
import { signInWithToken, type AccountResult, type UserRecord } from './profile';
import { sendableInHeader } from '../headerValue';

interface AutoAccountReply {
  access_token?: unknown;
  device_key?: unknown;
  recovery_code?: unknown;
  user?: UserRecord | null;
}

const CONTEXT_CHANGED = 'Account context changed. Please try again.';
export const MIN_RECOVERY_CODE_LENGTH = 24;

function autoHeaders(deviceKey?: string): Record<string, string> {
  const headers: Record<string, string> = {
    'content-type': 'application/json',
    'X-Client-App': CLIENT_APP,
    'X-Client-Platform': getClientPlatform() ?? 'android',
  };
  if (deviceKey) headers['X-App-Device-Key'] = deviceKey;
  return headers;
}

function text(value: unknown): string {
  return value === undefined || value === null ? '' : String(value);
}

// The device key goes with every later call: one no header can carry is as good as none.
function usableDeviceKey(value: unknown): string {
  const key = text(value);
  return sendableInHeader(key) ? key : '';
}

interface Bootstrap {
  origin: string;
  storage: SecureStorage | null;
  promise: Promise<AccountResult>;
}

let inFlight: Bootstrap | null = null;

// `waitMs`: how long to wait for the profile's reads (signInWithToken).
export function autoBootstrap(waitMs?: number): Promise<AccountResult> {
  const origin = currentPanelOrigin();
  const store = currentSecureStorage();
  if (inFlight) {
    if (inFlight.origin === origin && inFlight.storage === store) return inFlight.promise;
    return Promise.reject(new Error(CONTEXT_CHANGED));
  }
  const run: Bootstrap = { origin, storage: store, promise: Promise.resolve() as never };
  run.promise = bootstrap(origin, store, waitMs).finally(() => {
    if (inFlight === run) inFlight = null;
  });
  inFlight = run;
  return run.promise;
}

async function bootstrap(origin: string, store: SecureStorage | null, waitMs?: number): Promise<AccountResult> {
  if (!origin) throw new Error('Choose your provider server first.');
  if (await readToken()) throw new Error('An account is already signed in');
  const markers = await readAccountMarkers();
  if (markers.hasAutoDeviceKey || markers.hasLegacyAccount) {
    throw new Error('An existing account was found. Restore it instead of creating a new one.');
  }
  const checkContext = async () => {
    if (currentPanelOrigin() !== origin || currentSecureStorage() !== store || (await readToken())) {
      throw new Error(CONTEXT_CHANGED);
    }
  };
  await checkContext();
  await storage.setItem(KEYS.autoBootstrapPending, pendingBootstrapMarker(origin));
  const deviceId = await getDeviceId();
  if ((await storage.getItem(KEYS.deviceId)) !== deviceId) {
    throw new Error('Could not safely save this installation. Please try again.');
  }
  await checkContext();
  const response = await panelFetch(`${origin}/client-portal/auth/auto/bootstrap`, {
    method: 'POST',
    headers: autoHeaders(),
    body: JSON.stringify({ device_id: deviceId }),
  });
  if (!response.ok) throw new Error('Automatic setup is unavailable. Please try again or contact Help Desk.');
  // a reply of null answered without an account: an incomplete one, not a failed connection
  const reply = ((await response.json()) ?? {}) as AutoAccountReply;
  await checkContext();
  const token = text(reply.access_token);
  const deviceKey = usableDeviceKey(reply.device_key);
  const recoveryCode = text(reply.recovery_code);
  if (!token || !deviceKey || !recoveryCode) throw new Error('Automatic setup returned an incomplete account');
  await storeDeviceKey(deviceKey);
  await storage.setItem(KEYS.autoRecoveryCode, recoveryCode);
  await storage.removeItem(KEYS.autoBootstrapPending).catch(() => {});
  return signInWithToken(token, reply.user, waitMs);
}

export async function autoResume(waitMs?: number): Promise<AccountResult> {
  const deviceKey = await readDeviceKey();
  if (!deviceKey) throw new Error('This installation has no account key. Use account recovery.');
  const deviceId = await getDeviceId();
  const response = await panelFetch(`${currentApiBase()}/auth/auto/resume`, {
    method: 'POST',
    headers: autoHeaders(deviceKey),
    body: JSON.stringify({ device_id: deviceId }),
  });
  if (!response.ok) throw new Error('This device could not restore its account session. Contact Help Desk.');
  const reply = ((await response.json()) ?? {}) as AutoAccountReply;
  const token = text(reply.access_token);
  if (!token) throw new Error('Account session was incomplete');
  return signInWithToken(token, reply.user, waitMs);
}

export function recoveryFailureText(status: number): string {
  switch (status) {
    case 503:
      return 'Could not safely transfer VPN access. Contact Help Desk and do not retry a purchase.';
    case 429:
      return 'Too many attempts. Try again later.';
    case 409:
      return 'Recovery is already in progress. Contact Help Desk before trying again.';
    default:
      return 'Recovery code was not accepted. Check the code or contact Help Desk.';
  }
}

export async function autoRecover(code: string): Promise<AccountResult> {
  const recoveryCode = (code ?? '').trim();
  if (recoveryCode.length < MIN_RECOVERY_CODE_LENGTH) throw new Error('Enter your complete recovery code');
  const deviceId = await getDeviceId();
  const response = await panelFetch(`${currentApiBase()}/auth/auto/recover`, {
    method: 'POST',
    headers: autoHeaders(),
    body: JSON.stringify({ device_id: deviceId, recovery_code: recoveryCode }),
  });
  if (!response.ok) throw new Error(recoveryFailureText(response.status));
  const reply = ((await response.json()) ?? {}) as AutoAccountReply;
  const token = text(reply.access_token);
  const deviceKey = usableDeviceKey(reply.device_key);
  const newCode = text(reply.recovery_code);
  if (!token || !deviceKey || !newCode) throw new Error('Recovery returned an incomplete account');
  await storage.setItem(KEYS.autoRecoveryCode, newCode);
  await storeDeviceKey(deviceKey);
  // the old installation's slot and switch records no longer apply
  await clearSlotKeys();
  return signInWithToken(token, reply.user);
}
