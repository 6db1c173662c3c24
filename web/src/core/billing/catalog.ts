import type { PlanOffer } from './plans';

// The plan catalogue saved in the webview's local storage, so the Plans screen can show
// cards before the server answers.
export interface PlanCatalogCache {
  savedAt: number;
  plans: PlanOffer[];
}

export const PLAN_CATALOG_MAX_AGE_MS = 604_800_000;

interface TextStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function planCatalogKey(origin: string, userId: string | null | undefined): string {
  return `zvk.planCatalog.windows.v1.${encodeURIComponent(origin)}.${encodeURIComponent(userId ?? '')}`;
}

function isPlanShape(value: unknown): boolean {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const plan = value as Record<string, unknown>;
  return typeof plan.id === 'string' && typeof plan.name === 'string';
}

export function readPlanCatalog(storage: TextStorage, key: string, now: number): PlanOffer[] | null {
  const text = storage.getItem(key);
  if (text === null) return null;
  let cache: Partial<PlanCatalogCache> | null;
  try {
    cache = JSON.parse(text) as Partial<PlanCatalogCache> | null;
  } catch {
    return null;
  }
  if (!cache || typeof cache !== 'object') return null;
  const savedAt = cache.savedAt;
  if (typeof savedAt !== 'number' || !Number.isFinite(savedAt)) return null;
  if (savedAt > now || now - savedAt > PLAN_CATALOG_MAX_AGE_MS) return null;
  if (!Array.isArray(cache.plans) || !cache.plans.every(isPlanShape)) return null;
  return cache.plans;
}

export function savePlanCatalog(storage: TextStorage, key: string, plans: PlanOffer[], now: number): void {
  storage.setItem(key, JSON.stringify({ savedAt: now, plans }));
}
