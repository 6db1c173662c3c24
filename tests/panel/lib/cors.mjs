// Cross-origin rules: the desktop page (a custom scheme) and the Vite dev and
// preview servers on loopback may call the panel; their origin is reflected.

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);
const WEB_SCHEMES = new Set(['file:', 'data:', 'blob:', 'about:', 'javascript:', 'ftp:', 'ws:', 'wss:']);

export function isAllowedOrigin(origin, extraOrigins = []) {
  if (typeof origin !== 'string' || origin === '') return false;
  // "null" (opaque origins) only when asked for explicitly.
  if (extraOrigins.includes(origin)) return true;
  if (origin === 'null') return false;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    return LOOPBACK_HOSTS.has(url.hostname);
  }
  // The desktop window serves its page from a custom scheme of its own; any
  // other web scheme (file, data, blob, ...) is refused.
  return !WEB_SCHEMES.has(url.protocol);
}

// Headers for an actual (non-preflight) reply.
export function corsHeaders(origin, extraOrigins) {
  if (!isAllowedOrigin(origin, extraOrigins)) return { vary: 'Origin' };
  return {
    'access-control-allow-origin': origin,
    'access-control-expose-headers': 'Retry-After, Content-Type',
    vary: 'Origin',
  };
}

// Headers for a preflight reply: methods and the requested headers are allowed.
export function preflightHeaders(origin, requestedHeaders, extraOrigins, privateNetwork = false) {
  if (!isAllowedOrigin(origin, extraOrigins)) return { vary: 'Origin' };
  return {
    ...(privateNetwork ? { 'access-control-allow-private-network': 'true' } : {}),
    ...corsHeaders(origin, extraOrigins),
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers':
      requestedHeaders ||
      'Authorization, Content-Type, X-Device-Id, X-App-Device-Key, X-Client-App, X-Client-Platform',
    'access-control-max-age': '600',
    vary: 'Origin, Access-Control-Request-Headers',
  };
}
