import { KEYS, storage } from './storage';
import { panelJson, type SessionContext } from './request';
import { accountIdOf, readAccountId } from './accounts/accountCache';
import { apiEvents, PLAN_READ_EVENT } from './events';

export interface SubscriptionInfo {
  tier: string;
  name: string | null;
  status: string;
  expiry_date: string | null;
  auto_renew: boolean;
  auto_renew_source: 'balance' | null;
  auto_renew_duration_days: number | null;
  max_devices: unknown;
  is_expired: boolean;
  is_active?: boolean;
  needs_plan?: true;
}

const NAIVE_TIMESTAMP = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?$/;

// Server times without a zone are UTC.
export function normaliseExpiry(text: string): string {
  const trimmed = text.trim();
  return NAIVE_TIMESTAMP.test(trimmed) ? `${trimmed.replace(' ', 'T')}Z` : trimmed;
}

function nonEmpty(value: unknown): string | null {
  if (value === undefined || value === null || value === '') return null;
  return String(value);
}

function isFutureDate(text: string): boolean {
  const at = Date.parse(text);
  return Number.isFinite(at) && at > Date.now();
}

export function normaliseSubscription(raw: Record<string, unknown>): SubscriptionInfo {
  const status = nonEmpty(raw.status) ?? 'active';
  const expiryRaw = nonEmpty(raw.expiry_date) ?? nonEmpty(raw.expires_at);
  const expiry = expiryRaw === null ? null : normaliseExpiry(expiryRaw);
  const days = raw.auto_renew_duration_days === undefined ? NaN : Number(raw.auto_renew_duration_days);
  const info: SubscriptionInfo = {
    tier: nonEmpty(raw.tier) ?? 'free',
    name: nonEmpty(raw.tier_name) ?? nonEmpty(raw.name),
    status,
    expiry_date: expiry,
    auto_renew: !!raw.auto_renew,
    auto_renew_source: raw.auto_renew_source === 'balance' ? 'balance' : null,
    auto_renew_duration_days: Number.isFinite(days) ? days : null,
    max_devices: raw.max_devices === undefined ? null : raw.max_devices,
    is_expired:
      typeof raw.is_expired === 'boolean'
        ? raw.is_expired
        : status === 'expired' || (expiry !== null && !isFutureDate(expiry)),
  };
  if (typeof raw.is_active === 'boolean') info.is_active = raw.is_active;
  if (raw.needs_plan === true) info.needs_plan = true;
  return info;
}

export function isActivePlan(info: SubscriptionInfo | null | undefined): boolean {
  if (!info || info.is_expired === true) return false;
  if (info.expiry_date !== null && info.expiry_date !== undefined) {
    if (!isFutureDate(normaliseExpiry(String(info.expiry_date)))) return false;
  }
  if (info.needs_plan === true) return false;
  if (typeof info.is_active === 'boolean') return info.is_active;
  return info.tier !== 'free' && (info.status ?? 'active') === 'active';
}

// The cached plan carries the id of its account (`account_id`) and is written only for a known one.
// Every plan read the panel answered passes here, so the screens that show the plan hear of it
// whichever read brought it.
export async function cacheSubscription(info: SubscriptionInfo | null, accountId: string | null = null): Promise<void> {
  try {
    if (!info) await storage.removeItem(KEYS.sub);
    else if (accountId) await storage.setItem(KEYS.sub, JSON.stringify({ ...info, account_id: accountId }));
  } catch {
    // the cache is a convenience
  }
  if (accountId) apiEvents.emit(PLAN_READ_EVENT, info, accountId);
}

// This account's cached plan: null when absent, unreadable or another account's.
export async function readCachedSubscription(): Promise<SubscriptionInfo | null> {
  try {
    const [account, text] = await Promise.all([readAccountId(), storage.getItem(KEYS.sub)]);
    if (!account || !text) return null;
    const record = JSON.parse(text) as (SubscriptionInfo & { account_id?: unknown }) | null;
    if (!record || typeof record !== 'object' || accountIdOf({ id: record.account_id }) !== account) return null;
    // a damaged record (no tier) is no plan at all
    if (typeof record.tier !== 'string') return null;
    const { account_id: _owner, ...info } = record;
    return { ...info, expiry_date: info.expiry_date == null ? null : normaliseExpiry(String(info.expiry_date)) };
  } catch {
    return null;
  }
}

export async function fetchSubscription(signal?: AbortSignal, context?: SessionContext): Promise<SubscriptionInfo | null> {
  const account = await readAccountId();
  const raw = await panelJson<Record<string, unknown>>('/subscription', signal ? { signal } : undefined, context);
  // a reply read for an account that is no longer the signed-in one is not cached for it
  const sameAccount = account !== null && (await readAccountId()) === account;
  if (raw === null) {
    if (sameAccount) await cacheSubscription(null, account);
    return null;
  }
  const info = normaliseSubscription(raw);
  if (sameAccount) await cacheSubscription(info, account);
  return info;
}

export async function subscriptionOrCached(signal?: AbortSignal): Promise<SubscriptionInfo | null> {
  try {
    return await fetchSubscription(signal);
  } catch {
    return readCachedSubscription();
  }
}
