import { KEYS, storage } from '../storage';
import type { UserProfile } from './profile';

// The account the stored token belongs to. The cached profile and plan carry the id of the account
// they were read for and are used only while it is this one, so that a failed read never shows a
// previous account's data.
export async function readAccountId(): Promise<string | null> {
  try {
    const id = await storage.getItem(KEYS.accountId);
    return id ? id : null;
  } catch {
    return null;
  }
}

export function accountIdOf(user: { id?: unknown } | null | undefined): string | null {
  const id = user?.id;
  return id === undefined || id === null || id === '' ? null : String(id);
}

function ownerOf(text: string | null, field: 'id' | 'account_id'): string | null {
  try {
    const record = text ? (JSON.parse(text) as Record<string, unknown>) : null;
    return record && typeof record === 'object' ? accountIdOf({ id: record[field] }) : null;
  } catch {
    return null;
  }
}

async function readOrNone(key: string): Promise<string | null> {
  return storage.getItem(key).catch(() => null);
}

// Records whose account the token belongs to (null: not known yet) and drops what another
// account left cached.
export async function bindAccount(accountId: string | null): Promise<void> {
  const [profile, plan] = await Promise.all([readOrNone(KEYS.user), readOrNone(KEYS.sub)]);
  if (accountId) await storage.setItem(KEYS.accountId, accountId);
  else await storage.removeItem(KEYS.accountId);
  if (!accountId || ownerOf(profile, 'id') !== accountId) await storage.removeItem(KEYS.user).catch(() => {});
  if (!accountId || ownerOf(plan, 'account_id') !== accountId) await storage.removeItem(KEYS.sub).catch(() => {});
}

export async function readCachedProfile(): Promise<UserProfile | null> {
  const [account, text] = await Promise.all([readAccountId(), readOrNone(KEYS.user)]);
  if (!account || ownerOf(text, 'id') !== account) return null;
  return JSON.parse(text as string) as UserProfile;
}

// Written only for the account the token belongs to.
export async function cacheProfile(user: UserProfile): Promise<void> {
  try {
    if (accountIdOf(user) !== null && accountIdOf(user) === (await readAccountId())) {
      await storage.setItem(KEYS.user, JSON.stringify(user));
    }
  } catch {
    // the cache is a convenience
  }
}
