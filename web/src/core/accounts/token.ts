import { KEYS, storage } from '../storage';
import { bindAccount } from './accountCache';

export async function readToken(): Promise<string | null> {
  const token = await storage.getItem(KEYS.token);
  return token ? token : null;
}

// The token is written together with the id of its account (null while not known); no token,
// no account and nothing cached for one.
export async function storeToken(token: string | null, accountId: string | null = null): Promise<void> {
  if (token) await storage.setItem(KEYS.token, token);
  else await storage.removeItem(KEYS.token);
  await bindAccount(token ? accountId : null);
}
