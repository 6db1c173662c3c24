// Every panel request with its headers and body, for tests to read back.
import { pathMatches } from './router.mjs';

const MAX_ENTRIES = 5000;

export class RequestLog {
  constructor() {
    this.entries = [];
    this.seq = 0;
  }

  record({ listener, method, url, path, query, headers, body, rawBody, preflight = false }) {
    const entry = {
      seq: ++this.seq,
      time: new Date().toISOString(),
      listener,
      method,
      url,
      path,
      query,
      headers,
      body,
      rawBody,
      preflight,
      status: null,
      scripted: null,
      dropped: false,
    };
    this.entries.push(entry);
    if (this.entries.length > MAX_ENTRIES) this.entries.shift();
    return entry;
  }

  // Filters: since (entries after that seq), method, path (a script-style glob).
  // CORS preflights are left out unless asked for: browsers cache them, so
  // their number says nothing about the page's own calls.
  list({ since = 0, method, path, preflights = false } = {}) {
    return this.entries.filter(
      (e) =>
        e.seq > since &&
        (preflights || !e.preflight) &&
        (!method || e.method === method.toUpperCase()) &&
        (!path || pathMatches(path, e.path)),
    );
  }

  clear() {
    this.entries = [];
  }
}
