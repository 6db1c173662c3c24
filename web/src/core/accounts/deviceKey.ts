import { KEYS, storage } from '../storage';

// undefined: not read yet; null: read and absent.
let cachedKey: string | null | undefined;

export function rememberDeviceKey(value: string | null): void {
  cachedKey = value ? value : null;
}

export async function readDeviceKey(): Promise<string | null> {
  if (cachedKey !== undefined) return cachedKey;
  try {
    const value = await storage.getItem(KEYS.autoDeviceKey);
    cachedKey = value ? value : null;
  } catch {
    return null;
  }
  return cachedKey;
}

export async function storeDeviceKey(key: string): Promise<void> {
  await storage.setItem(KEYS.autoDeviceKey, key);
  cachedKey = key;
}

