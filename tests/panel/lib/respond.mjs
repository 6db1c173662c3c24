// Reply helpers and the error value every handler throws.

export class HttpError extends Error {
  constructor(status, detail, { headers = {}, body } = {}) {
    super(typeof detail === 'string' ? detail : `HTTP ${status}`);
    this.status = status;
    this.detail = detail;
    this.headers = headers;
    // A body of its own replaces the usual {"detail": ...}.
    this.body = body;
  }
}

export const notFound = (what = 'Not Found') => new HttpError(404, what);
export const badRequest = (detail) => new HttpError(400, detail);
export const unprocessable = (detail) => new HttpError(422, detail);
export const conflict = (detail) => new HttpError(409, detail);

export function sendJson(res, status, body, headers = {}) {
  if (status === 204 || body === undefined) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

export function sendText(res, status, text, headers = {}) {
  res.writeHead(status, {
    'content-type': 'text/plain; charset=utf-8',
    'content-length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

export function sendError(res, err, headers = {}) {
  const body = err.body !== undefined ? err.body : { detail: err.detail };
  sendJson(res, err.status, body, { ...headers, ...err.headers });
}

const MAX_BODY_BYTES = 4 * 1024 * 1024;

// Reads the whole body. Resolves to {raw, json, jsonError}: json is the parsed
// value when the text parses, raw is the text ('' when empty).
export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) tooLarge = true;
      // The rest is read and dropped so the 413 reply can still be sent.
      if (!tooLarge) chunks.push(chunk);
    });
    req.on('end', () => {
      if (tooLarge) {
        reject(new HttpError(413, 'Request body too large'));
        return;
      }
      const raw = Buffer.concat(chunks).toString('utf8');
      if (raw.trim() === '') {
        resolve({ raw, json: undefined, jsonError: false });
        return;
      }
      try {
        resolve({ raw, json: JSON.parse(raw), jsonError: false });
      } catch {
        resolve({ raw, json: undefined, jsonError: true });
      }
    });
    req.on('error', reject);
  });
}
