// Browser-test harness: the stand-in panel, the built app on loopback, Debian's Chromium and
// a guard that every request stays on this machine.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFile, rm } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { buildApp } from './appBuild.mjs';
import { FakeHost } from './fakeHost.mjs';

const webDir = fileURLToPath(new URL('..', import.meta.url));
const panelScript = fileURLToPath(new URL('../../tests/panel/server.mjs', import.meta.url));
export const SHOTS_DIR = join(webDir, 'e2e', '.out');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The stand-in panel server as its own process on free loopback ports, driven by its control API.
export async function startPanel() {
  const child = spawn(process.execPath, [panelScript, '--port', '0', '--host', '127.0.0.1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // a crashed test file must not leave the server behind
  const killChild = () => child.kill('SIGTERM');
  process.once('exit', killChild);
  child.once('exit', () => process.off('exit', killChild));
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error(`panel did not start: ${stderr}`)), 15000);
    child.once('exit', (code) => reject(new Error(`panel exited with ${code}: ${stderr}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolvePromise(JSON.parse(line));
    });
  });
  const origin = info.http_origin;
  const control = async (method, path, body) => {
    const response = await fetch(`${origin}/__control${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`control ${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    origin,
    control,
    reset: () => control('POST', '/reset', {}),
    script: (reply) => control('POST', '/scripts', reply),
    branding: (change) => control('PUT', '/branding', change),
    requests: async (path = '/**') => (await control('GET', `/requests?path=${encodeURIComponent(path)}`)).requests,
    // Calls the panel API directly, as another installation would.
    api: async (method, path, body, headers = {}) => {
      const response = await fetch(`${origin}${path}`, {
        method,
        headers: { 'content-type': 'application/json', ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: response.status, body: await response.json().catch(() => null) };
    },
    stop: () =>
      new Promise((resolvePromise) => {
        if (child.exitCode !== null) return resolvePromise();
        child.once('exit', () => resolvePromise());
        child.kill('SIGTERM');
      }),
  };
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

export async function serveStatic(dir) {
  const root = resolve(dir);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolvePromise) => server.listen(0, '127.0.0.1', resolvePromise));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((resolvePromise) => server.close(() => resolvePromise())),
  };
}

export function isLoopback(url) {
  const parsed = new URL(url);
  if (parsed.protocol === 'data:' || parsed.protocol === 'blob:') return true;
  return LOOPBACK.has(parsed.hostname);
}

// Everything one test file needs; `close` tears it down.
export async function startEnvironment() {
  const panel = await startPanel();
  let site;
  let browser;
  let dir;
  try {
    dir = await buildApp(panel.origin);
    site = await serveStatic(dir);
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  } catch (error) {
    await panel.stop();
    await site?.stop();
    throw error;
  }
  const opened = [];

  // A fresh browser context (fresh profile) with the fake desktop host attached. With `clock`, the
  // page runs on the browser's clock from its first script, so a walk can pass a long limit with
  // `page.clock.fastForward` instead of waiting it out.
  async function openApp(host = new FakeHost(), { localStorage: initialLocal = {}, locale, clock = false } = {}) {
    const context = await browser.newContext({ viewport: { width: 360, height: 600 }, ...(locale ? { locale } : {}) });
    if (clock) await context.clock.install();
    const requests = [];
    context.on('request', (request) => requests.push(request.url()));
    await host.attach(context);
    if (Object.keys(initialLocal).length) {
      await context.addInitScript((entries) => {
        if (!sessionStorage.getItem('__seeded')) {
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          sessionStorage.setItem('__seeded', '1');
        }
      }, initialLocal);
    }
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    opened.push({ context, host });
    await page.goto(site.url);
    return {
      page,
      context,
      host,
      errors,
      // Every request of the page, and of the browser for it, went to this machine.
      offMachineRequests: () => requests.filter((url) => !isLoopback(url)),
      requests,
    };
  }

  return {
    panel,
    site,
    openApp,
    async close() {
      for (const { context, host } of opened) {
        host.stop();
        await context.close().catch(() => {});
      }
      await browser?.close().catch(() => {});
      await site?.stop();
      await panel.stop();
      if (dir) await rm(dir, { recursive: true, force: true });
    },
  };
}

// The environment of one describe block: started before its tests, the panel's state reset before
// each test, closed after them. The object is filled in when the block starts.
export function environmentForSuite() {
  const env = {};
  before(async () => {
    Object.assign(env, await startEnvironment());
  });
  after(async () => {
    await env.close?.();
  });
  beforeEach(async () => {
    await env.panel.reset();
  });
  return env;
}

// Pauses the page's clock (installed with `clock`) at its time now, a moment on, and gives that
// time; real time running past the moment meanwhile makes it try again from the time then.
export async function pauseNow(page) {
  const now = () => page.evaluate(() => Date.now());
  for (let attempt = 1; ; attempt += 1) {
    try {
      await page.clock.pauseAt((await now()) + 20);
      return await now();
    } catch (error) {
      // again, from the time now; a page that cannot be paused at all ends the walk
      if (attempt >= 50) throw error;
    }
  }
}

// Polls until fn() gives a truthy value (the app finishes some work after the screen changes).
// The default limit only ends a walk that waits for something that never comes, as Playwright's
// own waits do: a walk that checks how soon something comes says so with its own `timeoutMs`.
export const UNTIL_LIMIT_MS = 30_000;
export async function until(fn, { timeoutMs = UNTIL_LIMIT_MS, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
