// A small HTTP(S) client for tests: trusts the test CA, returns status,
// headers and the body (parsed when it is JSON).
import http from 'node:http';
import https from 'node:https';

export function request(url, { method = 'GET', headers = {}, body, ca, timeoutMs = 10000 } = {}) {
  const target = new URL(url);
  const transport = target.protocol === 'https:' ? https : http;
  const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  const allHeaders = { ...headers };
  if (payload !== undefined && !Object.keys(allHeaders).some((k) => k.toLowerCase() === 'content-type')) {
    allHeaders['content-type'] = 'application/json';
  }
  return new Promise((resolve, reject) => {
    const req = transport.request(
      target,
      { method, headers: allHeaders, ca, agent: false, timeout: timeoutMs },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = text ? JSON.parse(text) : undefined;
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Binds a base origin and optional default headers.
export function clientFor(origin, defaults = {}) {
  return (path, options = {}) =>
    request(`${origin}${path}`, { ...defaults, ...options, headers: { ...defaults.headers, ...options.headers } });
}
