import { KEYS, storage } from './storage';

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);
const HOST_NAME = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$/i;
const BRACKETED_IPV6 = /^\[[0-9a-f:.]+\]$/i;

let origin = '';
let fixedProvider: string | null = null;

export function normaliseOrigin(input: string): string {
  const trimmed = (input ?? '').trim();
  if (!trimmed) throw new Error('Server address is empty');
  // another scheme would otherwise turn into a host name ("ftp://x" -> "https://ftp")
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed) && !/^https?:\/\//i.test(trimmed)) throw invalidAddress();
  const withScheme = /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    throw invalidAddress();
  }
  const host = url.hostname;
  if (!(HOST_NAME.test(host) || BRACKETED_IPV6.test(host))) throw invalidAddress();
  if (url.protocol === 'http:' && !LOCAL_HOSTS.has(host.toLowerCase())) {
    throw new Error(
      'Insecure http:// address. Use https:// so your login and session token are encrypted in transit.',
    );
  }
  return url.origin;
}

function invalidAddress(): Error {
  return new Error(
    'That does not look like a server address. Use a domain or IP, e.g. panel.example.com or 203.0.113.10:8443',
  );
}

export function setFixedProvider(value: string): void {
  fixedProvider = normaliseOrigin(value);
  origin = fixedProvider;
}

export function currentPanelOrigin(): string {
  return origin;
}

export function currentApiBase(): string {
  return origin ? `${origin}/client-portal` : '';
}

export async function loadPanelOrigin(): Promise<string | null> {
  if (fixedProvider) {
    origin = fixedProvider;
    return origin;
  }
  origin = '';
  try {
    const stored = await storage.getItem(KEYS.serverOrigin);
    if (!stored) return null;
    origin = normaliseOrigin(stored);
    return origin;
  } catch {
    return null;
  }
}

export async function changePanelOrigin(value?: string): Promise<void> {
  if (fixedProvider) {
    if (value !== undefined && value !== null && value !== '' && normaliseOrigin(value) !== fixedProvider) {
      throw new Error('This build has a fixed provider.');
    }
    origin = fixedProvider;
    return;
  }
  if (value) {
    const next = normaliseOrigin(value);
    await storage.setItem(KEYS.serverOrigin, next);
    origin = next;
  } else {
    await storage.removeItem(KEYS.serverOrigin);
    origin = '';
  }
}

