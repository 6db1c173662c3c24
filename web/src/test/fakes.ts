import type { SecureStorage } from '@tessaline/core';

// An in-memory protected store with a log of calls and injectable failures per key.
export class MemoryStorage implements SecureStorage {
  readonly values = new Map<string, string>();
  readonly reads: string[] = [];
  readonly failReads = new Map<string, unknown>();
  readonly failWrites = new Map<string, unknown>();

  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.values.set(k, v);
  }

  async getItem(key: string): Promise<string | null> {
    this.reads.push(key);
    if (this.failReads.has(key)) throw this.failReads.get(key);
    return this.values.get(key) ?? null;
  }

  async setItem(key: string, value: string): Promise<void> {
    if (this.failWrites.has(key)) throw this.failWrites.get(key);
    this.values.set(key, value);
  }

  async removeItem(key: string): Promise<void> {
    if (this.failWrites.has(key)) throw this.failWrites.get(key);
    this.values.delete(key);
  }

  snapshot(): Record<string, string> {
    return Object.fromEntries(this.values);
  }
}

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Reply = { status: number; body?: unknown; raw?: string } | Error | ((init?: RequestInit) => Promise<Response>);

// A fetch stand-in answering by "METHOD path" (path relative to the origin, no query).
export class FakeFetch {
  readonly requests: RecordedRequest[] = [];
  private readonly routes = new Map<string, Reply[]>();

  reply(route: string, ...replies: Reply[]): this {
    this.routes.set(route, replies);
    return this;
  }

  readonly fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = new URL(String(input));
    const method = (init?.method ?? 'GET').toUpperCase();
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((value, key) => {
      headers[key.toLowerCase()] = value;
    });
    const body = typeof init?.body === 'string' ? JSON.parse(init.body) : undefined;
    this.requests.push({ url: url.href, method, headers, body });
    const key = `${method} ${url.pathname}`;
    const queue = this.routes.get(key);
    if (!queue || queue.length === 0) return new Response('not found', { status: 404 });
    const next = queue.length > 1 ? queue.shift()! : queue[0];
    if (next instanceof Error) throw next;
    if (typeof next === 'function') return next(init);
    if (next.status === 204) return new Response(null, { status: 204 });
    const text = next.raw ?? (next.body === undefined ? '' : JSON.stringify(next.body));
    return new Response(text, { status: next.status, headers: { 'content-type': 'application/json' } });
  };

  paths(): string[] {
    return this.requests.map((r) => `${r.method} ${new URL(r.url).pathname}`);
  }
}

export const ORIGIN = 'https://panel.test';
export const INSTALL_ID = '5f0c2a7e-8d1b-4c3a-9e2f-0a1b2c3d07d4';

// A fresh copy of the client core (its module state starts anew), wired to fakes.
export async function freshCore(options: { storage?: MemoryStorage; origin?: string | null; platform?: string | null } = {}) {
  const { vi } = await import('vitest');
  vi.resetModules();
  const core = await import('@tessaline/core');
  const storage = options.storage ?? new MemoryStorage();
  const fake = new FakeFetch();
  vi.stubGlobal('fetch', fake.fetch);
  core.setSecureStorage(storage);
  const origin = options.origin === undefined ? ORIGIN : options.origin;
  if (origin) core.setFixedProvider(origin);
  if (options.platform !== null) core.setClientPlatform(options.platform ?? 'windows');
  return { core, storage, fake };
}
