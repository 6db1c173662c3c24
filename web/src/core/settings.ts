import { KEYS, storage } from './storage';

export interface AppSettings {
  autoConnect: boolean;
  reconnectOnNetworkChange: boolean;
  killSwitch: boolean;
  protocol: 'auto' | 'wg' | 'awg';
  tunnelingMode: 'all' | 'blocklist' | 'allowlist';
  tunnelingApps: string[];
  dns: 'server' | 'cloudflare' | 'google' | 'quad9' | 'adguard' | 'system';
  dnsLeakProtection: boolean;
  theme: 'light' | 'dark';
  simpleMode: boolean;
}

export function defaultSettings(): AppSettings {
  return {
    autoConnect: false,
    reconnectOnNetworkChange: true,
    killSwitch: false,
    protocol: 'auto',
    tunnelingMode: 'all',
    tunnelingApps: [],
    dns: 'server',
    dnsLeakProtection: true,
    theme: 'light',
    simpleMode: false,
  };
}

// Stored fields win, unknown stored fields are kept, missing ones take their defaults.
export function mergeSettings(stored: unknown): AppSettings {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return defaultSettings();
  return { ...defaultSettings(), ...(stored as Partial<AppSettings>) };
}

export async function loadSettings(): Promise<AppSettings> {
  try {
    const text = await storage.getItem(KEYS.settings);
    if (text === null || text === undefined) return defaultSettings();
    return mergeSettings(JSON.parse(text));
  } catch {
    return defaultSettings();
  }
}

export async function saveSettings<T extends AppSettings>(settings: T): Promise<T> {
  await storage.setItem(KEYS.settings, JSON.stringify(settings));
  return settings;
}
