// Scripted replies: a test queues what the next matching request gets, in
// place of (or, with passThrough, before) the model's own answer.
import { pathMatches } from './router.mjs';
import { HttpError } from './respond.mjs';

const KEYS = new Set([
  'method', 'path', 'query', 'status', 'body', 'bodyText', 'headers',
  'delayMs', 'drop', 'raw', 'passThrough', 'noCors', 'times', 'persistent', 'padTo', 'stallBody', 'hold',
]);

export class ScriptBook {
  constructor() {
    this.entries = [];
    this.nextId = 1;
    // name -> requests held by a script's `hold` until the test releases them
    this.holds = new Map();
  }

  // Validates one script description and queues it after earlier ones.
  add(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw bad('a script is a JSON object');
    for (const key of Object.keys(spec)) if (!KEYS.has(key)) throw bad(`unknown script field "${key}"`);
    if (typeof spec.path !== 'string' || !spec.path.startsWith('/')) throw bad('path must start with "/"');
    const status = spec.status ?? 200;
    if (!Number.isInteger(status) || status < 100 || status > 599) throw bad('status must be 100..599');
    const times = spec.times ?? 1;
    if (!Number.isInteger(times) || times < 1) throw bad('times must be a positive integer');
    if (spec.bodyText !== undefined && typeof spec.bodyText !== 'string') throw bad('bodyText must be a string');
    if (spec.body !== undefined && spec.bodyText !== undefined) throw bad('give body or bodyText, not both');
    if (spec.raw != null && typeof spec.raw !== 'string') throw bad('raw must be a string');
    const padTo = spec.padTo ?? 0;
    if (!Number.isInteger(padTo) || padTo < 0 || padTo > 64 * 1024 * 1024) throw bad('padTo must be 0..64 MiB');
    const delayMs = spec.delayMs ?? 0;
    if (!Number.isFinite(delayMs) || delayMs < 0) throw bad('delayMs must be a non-negative number');
    if (spec.hold !== undefined && (typeof spec.hold !== 'string' || spec.hold === '')) throw bad('hold must be a non-empty string');
    const entry = {
      id: this.nextId++,
      method: (spec.method ?? '*').toUpperCase(),
      path: spec.path,
      query: spec.query ?? null,
      status,
      body: spec.body,
      bodyText: spec.bodyText,
      padTo,
      headers: lowerKeys(spec.headers ?? {}),
      delayMs,
      drop: Boolean(spec.drop),
      raw: spec.raw ?? undefined,
      passThrough: Boolean(spec.passThrough),
      noCors: Boolean(spec.noCors),
      stallBody: Boolean(spec.stallBody),
      hold: spec.hold ?? null,
      remaining: spec.persistent ? Infinity : times,
      used: 0,
    };
    this.entries.push(entry);
    return describe(entry);
  }

  // The first queued script for this request, used up by one.
  take(method, path, searchParams, isPreflight) {
    const index = this.entries.findIndex((e) => matches(e, method, path, searchParams, isPreflight));
    if (index < 0) return null;
    const entry = this.entries[index];
    entry.remaining -= 1;
    entry.used += 1;
    if (entry.remaining <= 0) this.entries.splice(index, 1);
    return entry;
  }

  list() {
    return this.entries.map(describe);
  }

  clear() {
    this.entries = [];
    for (const name of [...this.holds.keys()]) void this.release(name);
  }

  // A request held under `name`: `released` settles when the test releases it; the request's
  // handler calls `finish` once it has answered (or dropped) it.
  hold(name) {
    let release;
    let finish;
    const released = new Promise((resolve) => (release = resolve));
    const finished = new Promise((resolve) => (finish = resolve));
    const list = this.holds.get(name) ?? [];
    list.push({ release, finished });
    this.holds.set(name, list);
    return { released, finish };
  }

  // Lets every request held under `name` go on; settles once each has been handled.
  async release(name) {
    const list = this.holds.get(name) ?? [];
    this.holds.delete(name);
    for (const held of list) held.release();
    await Promise.all(list.map((held) => held.finished));
    return list.length;
  }
}

function matches(entry, method, path, searchParams, isPreflight) {
  if (entry.method === '*') {
    if (isPreflight) return false;
  } else if (entry.method !== method) {
    return false;
  }
  if (!pathMatches(entry.path, path)) return false;
  if (entry.query) {
    for (const [key, value] of Object.entries(entry.query)) {
      if (searchParams.get(key) !== String(value)) return false;
    }
  }
  return true;
}

function describe(entry) {
  const { remaining, ...rest } = entry;
  return { ...rest, remaining: remaining === Infinity ? null : remaining, persistent: remaining === Infinity };
}

function lowerKeys(headers) {
  return Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v)]));
}

function bad(message) {
  return new HttpError(400, `Invalid script: ${message}`);
}
