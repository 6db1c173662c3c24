// The request handler shared by the HTTP and HTTPS listeners: request log,
// scripted replies, CORS, the control API and the panel routes.
import { Router } from './router.mjs';
import { HttpError, readBody, sendError, sendJson } from './respond.mjs';
import { corsHeaders, preflightHeaders } from './cors.mjs';
import { CONTROL_PREFIX, createControlRouter } from './control.mjs';
import { registerAuthRoutes } from './routes/auth.mjs';
import { registerDeviceRoutes } from './routes/devices.mjs';
import { registerServerRoutes } from './routes/servers.mjs';
import { registerPlanRoutes } from './routes/plans.mjs';
import { registerBrandingRoutes } from './routes/branding.mjs';
import { registerExtraRoutes } from './routes/index-extra.mjs';

export function createPanelRouter() {
  const router = new Router();
  registerAuthRoutes(router);
  registerPlanRoutes(router);
  registerDeviceRoutes(router);
  registerServerRoutes(router);
  registerBrandingRoutes(router);
  registerExtraRoutes(router);
  return router;
}

// panel: {model, scripts, log, extraOrigins, origins: {http, https}, describe, resetAll}
export function createHandler(panel) {
  const panelRouter = createPanelRouter();
  const controlRouter = createControlRouter();

  return async function handle(req, res, listener) {
    const held = { finish: () => {} };
    try {
      await handleOne(req, res, listener, held);
    } finally {
      held.finish();
    }
  };

  async function handleOne(req, res, listener, held) {
    const url = new URL(req.url, 'http://panel.invalid');
    const path = url.pathname;
    const origin = req.headers.origin;
    const cors = corsHeaders(origin, panel.extraOrigins);
    const preflight = () =>
      preflightHeaders(
        origin,
        req.headers['access-control-request-headers'],
        panel.extraOrigins,
        req.headers['access-control-request-private-network'] === 'true',
      );
    const isPreflight = req.method === 'OPTIONS' && req.headers['access-control-request-method'] !== undefined;
    const isControl = path === CONTROL_PREFIX || path.startsWith(`${CONTROL_PREFIX}/`);

    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      if (err instanceof HttpError) sendError(res, err, cors);
      else req.socket.destroy();
      return;
    }

    const entry = isControl
      ? null
      : panel.log.record({
          listener,
          method: req.method,
          url: req.url,
          path,
          query: Object.fromEntries(url.searchParams),
          headers: { ...req.headers },
          body: body.json !== undefined ? body.json : body.raw === '' ? null : body.raw,
          rawBody: body.raw,
          preflight: isPreflight,
        });
    if (entry) res.on('finish', () => { entry.status = res.statusCode; });

    if (!isControl) {
      const script = panel.scripts.take(req.method, path, url.searchParams, isPreflight);
      if (script) {
        entry.scripted = script.id;
        if (script.delayMs > 0) await sleep(script.delayMs);
        if (script.hold) {
          const waiting = panel.scripts.hold(script.hold);
          held.finish = waiting.finish;
          await waiting.released;
        }
        if (script.drop) {
          entry.dropped = true;
          req.socket.destroy();
          return;
        }
        if (script.raw !== undefined) {
          // Bytes as they stand, no HTTP framing: a broken reply.
          req.socket.end(script.raw);
          return;
        }
        if (!script.passThrough) {
          sendScripted(res, script, script.noCors ? {} : isPreflight ? preflight() : cors);
          return;
        }
      }
    }

    if (isPreflight) {
      res.writeHead(204, preflight());
      res.end();
      return;
    }

    const ctx = {
      panel,
      model: panel.model,
      req,
      res,
      listener,
      method: req.method,
      path,
      query: url.searchParams,
      headers: req.headers,
      body: body.json,
      rawBody: body.raw,
      bodyError: body.jsonError,
      params: {},
      callerDeviceId: headerText(req.headers['x-device-id']),
      httpOrigin: panel.origins.http,
      httpsOrigin: panel.origins.https,
    };

    try {
      const found = (isControl ? controlRouter : panelRouter).match(req.method, path);
      if (!found) throw new HttpError(404, 'Not Found');
      if (found.methodMismatch) throw new HttpError(405, 'Method Not Allowed');
      ctx.params = found.params;
      const result = await found.handler(ctx);
      if (result && result.text !== undefined) {
        res.writeHead(result.status ?? 200, { 'content-type': 'text/plain; charset=utf-8', ...cors, ...result.headers });
        res.end(result.text);
        return;
      }
      if (result && result.html !== undefined) {
        res.writeHead(result.status ?? 200, { 'content-type': 'text/html; charset=utf-8', ...cors, ...result.headers });
        res.end(result.html);
        return;
      }
      sendJson(res, result.status, result.body, { ...cors, ...result.headers });
    } catch (err) {
      if (err instanceof HttpError) {
        sendError(res, err, cors);
      } else {
        process.stderr.write(`panel: ${req.method} ${path} failed: ${err && err.stack}\n`);
        sendJson(res, 500, { detail: 'Internal Server Error' }, cors);
      }
    }
  }
}

function sendScripted(res, script, cors) {
  const headers = { ...cors, ...script.headers };
  if (script.status === 204 || script.status === 304 || (script.body === undefined && script.bodyText === undefined)) {
    res.writeHead(script.status, headers);
    res.end();
    return;
  }
  let text = script.bodyText !== undefined ? script.bodyText : JSON.stringify(script.body);
  // Trailing blanks keep JSON valid while making a reply as large as a test needs.
  if (Buffer.byteLength(text) < script.padTo) text += ' '.repeat(script.padTo - Buffer.byteLength(text));
  if (!('content-type' in headers)) {
    headers['content-type'] = script.bodyText !== undefined ? 'text/plain; charset=utf-8' : 'application/json';
  }
  headers['content-length'] = Buffer.byteLength(text);
  res.writeHead(script.status, headers);
  if (script.stallBody) {
    // the head and the first half of the body, then nothing until the client gives up
    const bytes = Buffer.from(text);
    res.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
    return;
  }
  res.end(text);
}

function headerText(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
