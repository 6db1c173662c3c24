import { KEYS, storage } from '../storage';
import { getDeviceIdProvider, onDeviceIdProviderChange } from '../platform';

const MIN_LENGTH = 16;

let cached = '';
let inFlight: Promise<string> | null = null;

onDeviceIdProviderChange(() => {
  cached = '';
});

export function getDeviceId(): Promise<string> {
  if (cached) return Promise.resolve(cached);
  if (!inFlight) {
    inFlight = lookUpDeviceId().finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}

async function lookUpDeviceId(): Promise<string> {
  const provider = getDeviceIdProvider();
  if (provider) {
    try {
      const id = await provider();
      if (typeof id === 'string' && id.length >= MIN_LENGTH) {
        await storage.setItem(KEYS.deviceId, id).catch(() => {});
        cached = id;
        return id;
      }
    } catch {
      // fall back to the stored id
    }
  }
  try {
    const stored = await storage.getItem(KEYS.deviceId);
    if (stored && stored.length >= MIN_LENGTH) {
      cached = stored;
      return stored;
    }
  } catch {
    // fall back to a fresh id
  }
  const fresh = randomUuidV4();
  await storage.setItem(KEYS.deviceId, fresh).catch(() => {});
  cached = fresh;
  return fresh;
}

export function randomUuidV4(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
