import { KEYS, storage } from './storage';
import { isUsableRegion, usableRegions, type Region } from './regions/regions';

// The connected region, kept while a tunnel is up so a restart can select it again.
export interface ActiveSession {
  region: Region;
  connectedAt: number;
}

export async function writeActiveSession(session: ActiveSession | null): Promise<void> {
  try {
    if (session && isUsableRegion(session.region)) {
      await storage.setItem(KEYS.activeSession, JSON.stringify(session));
    } else {
      await storage.removeItem(KEYS.activeSession);
    }
  } catch {
    // a convenience only
  }
}

export async function readActiveSession(): Promise<ActiveSession | null> {
  try {
    const text = await storage.getItem(KEYS.activeSession);
    if (text === null || text === undefined) return null;
    const session = JSON.parse(text) as ActiveSession | null;
    const region = session?.region;
    if (!region || !isUsableRegion(region) || usableRegions([region]).length === 0) {
      await storage.removeItem(KEYS.activeSession).catch(() => {});
      return null;
    }
    return session;
  } catch {
    return null;
  }
}

export async function readCachedRegions(): Promise<Region[]> {
  try {
    const text = await storage.getItem(KEYS.regions);
    return text ? usableRegions(JSON.parse(text) as Region[]) : [];
  } catch {
    return [];
  }
}

export async function writeCachedRegions(regions: Region[]): Promise<void> {
  try {
    await storage.setItem(KEYS.regions, JSON.stringify(usableRegions(regions)));
  } catch {
    // a convenience only
  }
}
