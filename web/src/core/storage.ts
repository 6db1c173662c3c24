// The protected key-value store the platform provides (on the desktop: the program's encrypted store).
export interface SecureStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

let installed: SecureStorage | null = null;

export function setSecureStorage(storage: SecureStorage): void {
  installed = storage;
}

// The installed implementation; identity matters to callers that must notice a swap.
export function currentSecureStorage(): SecureStorage | null {
  return installed;
}

export function secureStorage(): SecureStorage {
  if (!installed) {
    throw new Error(
      '@tessaline/core: SecureStorage not initialised. Call setSecureStorage() with the platform-specific implementation before importing the API client.',
    );
  }
  return installed;
}

export const storage = {
  getItem: (key: string) => secureStorage().getItem(key),
  setItem: (key: string, value: string) => secureStorage().setItem(key, value),
  removeItem: (key: string) => secureStorage().removeItem(key),
};

export const KEYS = {
  token: 'zvk.token',
  accountId: 'zvk.accountId',
  settings: 'zvk.settings',
  slotId: 'zvk.slotId',
  currentDeviceSlotId: 'zvk.currentDeviceSlotId',
  lastSwitch: 'zvk.lastSwitch',
  regions: 'zvk.regions.v2',
  user: 'zvk.user.v2',
  sub: 'zvk.sub',
  activeSession: 'zvk.activeSession',
  branding: 'zvk.branding',
  serverOrigin: 'zvk.serverOrigin',
  deviceId: 'zvk.deviceId',
  autoDeviceKey: 'zvk.autoDeviceKey',
  autoRecoveryCode: 'zvk.autoRecoveryCode',
  autoLegacyAccount: 'zvk.autoLegacyAccount',
  autoBootstrapPending: 'zvk.autoBootstrapPending',
  // + "." + user id: balance purchases whose outcome is not known yet
  pendingBalancePurchase: 'zvk.pendingBalancePurchase',
  rememberIdentifier: 'zvk.remember.identifier',
  rememberPassword: 'zvk.remember.password',
  rememberFlag: 'zvk.remember.flag',
} as const;
