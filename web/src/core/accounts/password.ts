import { currentApiBase } from '../origin';
import { getClientPlatform } from '../platform';
import { CLIENT_APP, panelFetch } from '../request';
import { PanelHttpError } from '../errors';
import { storeToken } from './token';
import { signInWithToken, type AccountResult, type UserRecord } from './profile';

interface LoginReply {
  access_token?: string;
  token?: string;
  user?: UserRecord | null;
}

export interface RegisterRequest {
  username: string;
  email?: string;
  password: string;
  fullName?: string;
}

function accountHeaders(): Record<string, string> {
  const headers: Record<string, string> = { 'content-type': 'application/json', 'X-Client-App': CLIENT_APP };
  const platform = getClientPlatform();
  if (platform) headers['X-Client-Platform'] = platform;
  return headers;
}

async function finishSignIn(reply: LoginReply, failurePrefix: string, waitMs?: number): Promise<AccountResult> {
  const token = reply.access_token || reply.token;
  if (!token) throw new Error(`${failurePrefix}: no token returned`);
  try {
    return await signInWithToken(token, reply.user, waitMs);
  } catch (failure) {
    await storeToken(null);
    throw failure;
  }
}

// `waitMs`: how long to wait for the profile's reads (signInWithToken).
export async function passwordLogin(identifier: string, password: string, waitMs?: number): Promise<AccountResult> {
  const id = identifier.trim();
  const response = await panelFetch(`${currentApiBase()}/auth/login`, {
    method: 'POST',
    headers: accountHeaders(),
    body: JSON.stringify({ identifier: id, email: id, password }),
  });
  if (!response.ok) throw new PanelHttpError(response.status, '/auth/login', '', `Login failed: ${response.status}`);
  // a reply of null answered without a token: not a failed connection
  return finishSignIn(((await response.json()) ?? {}) as LoginReply, 'Login failed', waitMs);
}

export async function registerAccount(request: RegisterRequest, waitMs?: number): Promise<AccountResult> {
  const body: Record<string, string> = { username: request.username.trim() };
  const email = request.email?.trim();
  if (email) body.email = email;
  body.password = request.password;
  const fullName = request.fullName?.trim();
  if (fullName) body.full_name = fullName;
  const response = await panelFetch(`${currentApiBase()}/auth/register`, {
    method: 'POST',
    headers: accountHeaders(),
    body: JSON.stringify(body),
  });
  if (!response.ok) {
    let detail: unknown;
    try {
      detail = ((await response.json()) as { detail?: unknown })?.detail;
    } catch {
      detail = undefined;
    }
    // the panel's reason travels in the message, where the form looks for a plain sentence
    throw new PanelHttpError(
      response.status,
      '/auth/register',
      '',
      detail !== undefined && detail !== null
        ? `Register failed: ${response.status} — ${JSON.stringify(detail)}`
        : `Register failed: ${response.status}`,
    );
  }
  return finishSignIn(((await response.json()) ?? {}) as LoginReply, 'Register failed', waitMs);
}
