import { KEYS, storage } from '../storage';
import { AutoAccountStorageReadError, type StorageReadStage } from '../errors';
import { currentPanelOrigin } from '../origin';
import { readDeviceKey, rememberDeviceKey } from './deviceKey';

export interface AccountMarkers {
  hasAutoDeviceKey: boolean;
  hasLegacyAccount: boolean;
}

export function pendingBootstrapMarker(origin: string): string {
  return `v1:${origin}`;
}

async function readStage(key: string, stage: StorageReadStage): Promise<string | null> {
  try {
    return await storage.getItem(key);
  } catch (cause) {
    throw new AutoAccountStorageReadError(stage, cause);
  }
}

export async function readAccountMarkers(): Promise<AccountMarkers> {
  const deviceKey = await readStage(KEYS.autoDeviceKey, 'auto_key');
  const legacy = await readStage(KEYS.autoLegacyAccount, 'legacy_marker');
  let earlierAccount = false;
  if (legacy !== '1') {
    const deviceId = await readStage(KEYS.deviceId, 'device_id');
    const pending = await readStage(KEYS.autoBootstrapPending, 'bootstrap_marker');
    // A stored device id without our own pending marker may belong to an earlier account.
    earlierAccount = !!deviceId && pending !== pendingBootstrapMarker(currentPanelOrigin());
  }
  rememberDeviceKey(deviceKey);
  return {
    hasAutoDeviceKey: !!deviceKey,
    hasLegacyAccount: legacy === '1' || earlierAccount,
  };
}

export async function markLegacyAccount(): Promise<void> {
  if (!(await readDeviceKey())) await storage.setItem(KEYS.autoLegacyAccount, '1');
}

export async function readRecoveryCode(): Promise<string | null> {
  try {
    return (await storage.getItem(KEYS.autoRecoveryCode)) || null;
  } catch {
    return null;
  }
}
