import { KEYS, storage } from '../storage';
import { panelJson } from '../request';
import { cacheSubscription, normaliseSubscription } from '../subscription';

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

export interface AccountResult {
  token: string;
  user: UserProfile;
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

export function buildUserProfile(
  user: UserRecord,
  subscription: Record<string, unknown> | null,
  devices: DeviceRecord[],
  currentSlotId: string | null,
): UserProfile {
  const email = user.email ?? '';
  const expiry = subscription?.expiry_date;
  // fields in their documented order; optional ones absent when empty
  return {
    id: String(user.id),
    email,
    ...(user.username ? { username: user.username } : {}),
    name: user.full_name || user.username || email.split('@')[0],
    ...(user.auto_public_name ? { accountName: user.auto_public_name } : {}),
    plan: subscription && subscription.tier ? String(subscription.tier) : 'free',
    ...(expiry !== undefined && expiry !== null ? { renewsAt: expiry as string } : {}),
    devices: devices.map((d, i) => toUserDevice(d, i, currentSlotId)),
  };
}

export async function loadUserProfile(user?: UserRecord | null): Promise<UserProfile> {
  const [me, subscription, devices, currentSlotId] = await Promise.all([
    user ? Promise.resolve(user) : panelJson<UserRecord>('/auth/me'),
    panelJson<Record<string, unknown>>('/subscription').catch(() => null),
    panelJson<DeviceRecord[]>('/devices').catch(() => null),
    storage.getItem(KEYS.currentDeviceSlotId).catch(() => null),
  ]);
  if (subscription) void cacheSubscription(normaliseSubscription(subscription));
  return buildUserProfile(me ?? {}, subscription, Array.isArray(devices) ? devices : [], currentSlotId);
}

export function accountReference(user: { id?: unknown } | null | undefined): string {
  return user && user.id !== undefined && user.id !== null && user.id !== '' ? `ZVK-${user.id}` : '';
}
