// Small seams the platform fills at start-up.
export type DeviceIdProvider = () => Promise<string>;

let clientPlatform: string | null = null;
let deviceIdProvider: DeviceIdProvider | null = null;
const providerListeners = new Set<() => void>();

export function setClientPlatform(platform: string): void {
  clientPlatform = platform;
}

export function getClientPlatform(): string | null {
  return clientPlatform;
}

export function setDeviceIdProvider(provider: DeviceIdProvider | null): void {
  deviceIdProvider = provider;
  for (const listener of providerListeners) listener();
}

export function getDeviceIdProvider(): DeviceIdProvider | null {
  return deviceIdProvider;
}

// Lets the device-id cache forget itself when a new source is installed.
export function onDeviceIdProviderChange(listener: () => void): void {
  providerListeners.add(listener);
}
