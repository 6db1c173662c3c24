import { KEYS, storage } from '../storage';

export async function readToken(): Promise<string | null> {
  const token = await storage.getItem(KEYS.token);
  return token ? token : null;
}

export async function storeToken(token: string | null): Promise<void> {
  if (token) await storage.setItem(KEYS.token, token);
  else await storage.removeItem(KEYS.token);
}
