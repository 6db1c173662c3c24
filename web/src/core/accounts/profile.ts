import { KEYS, storage } from '../storage';
import { panelJson, sessionContext } from '../request';
import { accountIdOf, bindAccount } from './accountCache';
import { storeToken } from './token';
import { cacheSubscription, normaliseSubscription } from '../subscription';
import { sendableInHeader } from '../headerValue';
import { TimeLimitError, withTimeLimit } from '../timeLimit';

// A token no header can carry would fail every later call until sign-out.
export const UNUSABLE_TOKEN_TEXT = 'The panel sent a sign-in token that cannot be used.';

export interface UserRecord {
  id?: unknown;
  email?: string | null;
  username?: string | null;
  full_name?: string | null;
  auto_public_name?: string | null;
}

export interface UserDevice {
  id: string;
  name: string;
  os: 'Windows';
  current: boolean;
  online: boolean;
  lastSeen?: string;
}

export interface UserProfile {
  id: string;
  email: string;
  username?: string;
  name: string;
  accountName?: string;
  plan: string;
  renewsAt?: string;
  devices: UserDevice[];
}

// The plan of a profile whose subscription has not been read: not known, which is not "no plan".
export const PLAN_UNKNOWN = 'unknown';

export interface AccountResult {
  token: string;
  user: UserProfile;
  // Set when `user` is only what the sign-in reply said: the whole profile, still being read.
  pending?: Promise<UserProfile>;
}

interface DeviceServerRecord {
  enabled?: boolean;
  last_handshake?: string | null;
}

interface DeviceRecord {
  id?: unknown;
  label?: string | null;
  servers?: DeviceServerRecord[] | null;
}

export function toUserDevice(device: DeviceRecord, index: number, currentSlotId: string | null): UserDevice {
  const id = String(device.id);
  const handshakes = (Array.isArray(device.servers) ? device.servers : [])
    .filter((s) => s && s.last_handshake);
  const seen = handshakes.map((s) => String(s.last_handshake)).sort();
  const result: UserDevice = {
    id,
    name: device.label ? device.label : `Device ${index + 1}`,
    os: 'Windows',
    current: !!currentSlotId && currentSlotId === id,
    online: handshakes.some((s) => s.enabled === true),
  };
  if (seen.length) result.lastSeen = seen[seen.length - 1];
  return result;
}

// `subscription`: null when the account has none, undefined when it was not read.
export function buildUserProfile(
  user: UserRecord,
  subscription: Record<string, unknown> | null | undefined,
  devices: DeviceRecord[],
  currentSlotId: string | null,
): UserProfile {
  const email = user.email ?? '';
  const expiry = subscription?.expiry_date;
  // fields in their documented order; optional ones absent when empty
  return {
    // no id gives "", never the text "undefined"
    id: user.id === undefined || user.id === null ? '' : String(user.id),
    email,
    ...(user.username ? { username: user.username } : {}),
    name: user.full_name || user.username || email.split('@')[0],
    ...(user.auto_public_name ? { accountName: user.auto_public_name } : {}),
    plan: subscription === undefined ? PLAN_UNKNOWN : subscription && subscription.tier ? String(subscription.tier) : 'free',
    ...(expiry !== undefined && expiry !== null ? { renewsAt: expiry as string } : {}),
    devices: devices.map((d, i) => toUserDevice(d, i, currentSlotId)),
  };
}

export async function loadUserProfile(user?: UserRecord | null): Promise<UserProfile> {
  // one token for every read, so that the plan cached below is the account's whose profile this is
  const session = await sessionContext();
  const context = session.token ? session : undefined;
  const [me, subscription, devices, currentSlotId] = await Promise.all([
    user ? Promise.resolve(user) : panelJson<UserRecord>('/auth/me', undefined, context),
    panelJson<Record<string, unknown>>('/subscription', undefined, context).catch(() => undefined),
    panelJson<DeviceRecord[]>('/devices', undefined, context).catch(() => null),
    storage.getItem(KEYS.currentDeviceSlotId).catch(() => null),
  ]);
  // no subscription (null) is an answer too; one not read (undefined) is not
  if (subscription !== undefined) {
    void cacheSubscription(subscription && normaliseSubscription(subscription), accountIdOf(me));
  }
  return buildUserProfile(me ?? {}, subscription, Array.isArray(devices) ? devices : [], currentSlotId);
}

export function accountReference(user: { id?: unknown } | null | undefined): string {
  return user && user.id !== undefined && user.id !== null && user.id !== '' ? `ZVK-${user.id}` : '';
}

// A new token: stored with its account's id when the reply names it, else bound once the profile
// has said whose it is. Given `waitMs`, a reply that names its account waits that long for the
// rest of the profile; past it the result is the reply's user alone, with the rest `pending`.
export async function signInWithToken(token: string, replyUser?: UserRecord | null, waitMs?: number): Promise<AccountResult> {
  if (!sendableInHeader(token)) throw new Error(UNUSABLE_TOKEN_TEXT);
  const named = accountIdOf(replyUser);
  await storeToken(token, named);
  const profile = loadUserProfile(replyUser || undefined).then(async (user) => {
    if (accountIdOf(user) !== named) await bindAccount(accountIdOf(user));
    return user;
  });
  if (waitMs === undefined || !named) return { token, user: await profile };
  try {
    return { token, user: await withTimeLimit('The panel', waitMs, () => profile) };
  } catch (failure) {
    if (!(failure instanceof TimeLimitError)) throw failure;
    return { token, user: buildUserProfile(replyUser as UserRecord, undefined, [], null), pending: profile };
  }
}
