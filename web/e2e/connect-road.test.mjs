// The road from a click to the install as a user sees it when the panel is slow, and what the
// window shows when the tunnel service is gone or a setting changes under a running tunnel.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { FakeHost } from './fakeHost.mjs';
import { SHOTS_DIR, environmentForSuite, until } from './harness.mjs';

const toggle = (page) => page.getByTestId('connect-toggle');
const statusText = (page) => page.getByTestId('status-text').textContent();
const subText = (page) => page.getByTestId('sub-text').textContent();
const titleStatus = (page) => page.locator('.title .status').textContent();
const STALL = 60000;
const SILENT = 'The panel is not answering. Try again in a moment.';
const PANEL_CALL_LIMIT_MS = 20_000;
const PLAN_READ_LIMIT_MS = 8_000;

async function signedIn(env, hostOptions = {}, appOptions = {}) {
  const host = new FakeHost(hostOptions);
  const app = await env.openApp(host, appOptions);
  await app.page.locator('.home').waitFor();
  await until(async () => (await app.page.locator('.region-country').textContent()) !== 'Select region', { what: 'a region' });
  // the start's plan read has settled and cached the plan
  await until(async () => (await app.page.getByTestId('plan-text').textContent()) !== 'Checking plan…', { what: 'the plan' });
  return { ...app, host };
}

async function stallPlanWithoutCache(env, host) {
  host.store.delete('zvk.sub');
  await env.panel.script({ method: 'GET', path: '/client-portal/subscription', delayMs: STALL, passThrough: true, persistent: true });
}

describe('the connect road', () => {
  const env = environmentForSuite();

  it('a stalled plan read: "Connecting…" at the click, one read, then words within the limit', async () => {
    const { page, host } = await signedIn(env);
    await stallPlanWithoutCache(env, host);
    const readsBefore = (await env.panel.requests('/client-portal/subscription')).length;
    const clicked = Date.now();
    await toggle(page).click();
    await until(async () => (await statusText(page)) === 'Connecting…', { timeoutMs: 1500, what: '"Connecting…" at the click' });
    await until(async () => (await subText(page)) === SILENT, { timeoutMs: 14000, what: 'the panel named as not answering' });
    assert.ok(Date.now() - clicked < 16000);
    assert.equal(await statusText(page), 'Not connected');
    assert.equal((await env.panel.requests('/client-portal/subscription')).length - readsBefore, 1);
    assert.equal(host.callsOf('tunnel_install_config').length, 0);
    await env.panel.reset();
  });

  it('a refused plan read with nothing cached is never shown as "No active plan"', async () => {
    const { page, host } = await signedIn(env);
    host.store.delete('zvk.sub');
    await env.panel.script({ method: 'GET', path: '/client-portal/subscription', status: 500, body: { detail: 'down' }, persistent: true });
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    await until(async () => (await page.getByTestId('plan-text').textContent()) === 'Plan not checked', {
      timeoutMs: 8000,
      what: 'the plan header saying the plan was not checked',
    });
    await env.panel.reset();
  });

  it('Home says the panel is not answering instead of "Checking plan…" for as long as it stalls', async () => {
    const { page, host } = await signedIn(env, {}, { clock: true });
    await stallPlanWithoutCache(env, host);
    const readsBefore = (await env.panel.requests('/client-portal/subscription')).length;
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    // the plan read's limit passed on the page's clock once the read is sent
    await until(async () => (await env.panel.requests('/client-portal/subscription')).length > readsBefore, { what: 'the plan read sent' });
    await page.clock.fastForward(PLAN_READ_LIMIT_MS);
    await until(async () => (await page.getByTestId('plan-text').textContent()) === 'Panel not answering', {
      timeoutMs: 12000,
      what: 'the plan header naming the silent panel',
    });
    await env.panel.reset();
  });

  // Past the road's 15 s the words name what is still awaited: the panel's server list, or only
  // the probes of the servers it listed (five rounds of stalled probes run past the limit).
  const roadLimitCases = [
    { awaited: 'the server probes', text: 'The servers are slow to answer. Try again in a moment.' },
    { awaited: 'the server list', text: SILENT },
  ];
  for (const { awaited, text } of roadLimitCases) {
    it(`a connect still waiting for ${awaited} at the road's limit`, async () => {
      if (awaited === 'the server probes') {
        for (const id of [1, 2, 3]) await env.panel.control('PATCH', `/servers/${id}`, { probe_delay_ms: STALL });
        for (let i = 0; i < 27; i++) {
          await env.panel.control('POST', '/servers', { name: `slow-${i}`, location: `Slow ${i}`, server_type: 'wireguard', probe_delay_ms: STALL });
        }
      } else {
        await env.panel.script({ method: 'GET', path: '/client-portal/servers', delayMs: STALL, passThrough: true, persistent: true });
      }
      const host = new FakeHost();
      const { page, context } = await env.openApp(host);
      await page.locator('.home').waitFor();
      // taken before the press: on a busy machine the click's own return can come seconds after
      // the page has begun, and the words are checked not to come before the road's limit
      const clicked = Date.now();
      await toggle(page).click();
      await until(async () => (await subText(page)) === text, { timeoutMs: 17000, what: `"${text}"` });
      assert.ok(Date.now() - clicked >= 14000, 'the words come at the road\'s limit');
      assert.equal(await statusText(page), 'Not connected');
      assert.equal(host.callsOf('tunnel_install_config').length, 0);
      if (awaited === 'the server probes') {
        assert.ok((await env.panel.requests('/client-portal/servers/*/probe')).length > 0, 'the probes were sent');
        await page.waitForTimeout(400);
        await mkdir(SHOTS_DIR, { recursive: true });
        await page.screenshot({ path: join(SHOTS_DIR, 'road-servers-slow.png') });
      }
      await context.close();
      await env.panel.reset();
    });
  }

  it('the start runs one listing and probe round, shared by everyone who asks', async () => {
    await signedIn(env);
    const requests = await env.panel.requests('/client-portal/servers/**');
    const listings = await env.panel.requests('/client-portal/servers');
    const perProbe = new Map();
    for (const r of requests) if (r.path.endsWith('/probe')) perProbe.set(r.path, (perProbe.get(r.path) ?? 0) + 1);
    assert.ok(perProbe.size > 0, 'the regions were probed');
    assert.deepEqual([...new Set(perProbe.values())], [1], 'each server probed once');
    assert.equal(listings.length, 1);
  });
});

describe('a running tunnel stays as it is', () => {
  const env = environmentForSuite();

  it('a failed disconnect shows the tunnel still up with the reason, until the service says it is down', async () => {
    const { page, host } = await signedIn(env);
    await toggle(page).click();
    await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
    host.serviceDown = true;
    await toggle(page).click();
    await until(async () => (await subText(page)) === 'The tunnel service is not running.', { what: 'the failure line' });
    assert.equal(await statusText(page), 'Connected');
    assert.ok((await titleStatus(page)).startsWith('Connected'));
    host.serviceDown = false;
    host.setTunnel('disconnected', null);
    await until(async () => (await statusText(page)) === 'Disconnected', { what: 'idle once the service says so' });
  });

  it('choosing another protocol in Settings never reconnects; Home names the tunnel\'s region and the next connect\'s', async () => {
    const { page, host } = await signedIn(env);
    await toggle(page).click();
    await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
    assert.equal(await page.locator('.region-country').textContent(), 'Germany');
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Protocol/ }).click();
    await page.getByRole('dialog', { name: 'Protocol' }).getByRole('button', { name: /^AmneziaWG/ }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    assert.equal(await page.locator('.region-country').textContent(), 'Germany');
    assert.equal(await page.getByTestId('next-region').textContent(), 'Netherlands applies at the next connect.');
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(host.callsOf('tunnel_disconnect').length, 0);
    assert.equal(host.callsOf('tunnel_install_config').length, 1);
    assert.equal(await statusText(page), 'Connected');
    assert.equal(await titleStatus(page), 'Connected · Frankfurt, DE');
  });
});

// A start without the panel: every request dropped (no network yet), or the slot step's reads
// answered with a server error. The connect must say what failed, never blame the device limit.
const AWAY = {
  dropped: (panel) => panel.script({ path: '/client-portal/**', drop: true, persistent: true }),
  slotRefused: async (panel) => {
    for (const method of ['GET', 'POST']) {
      await panel.script({ method, path: '/client-portal/devices', status: 503, persistent: true });
    }
  },
};
const PANEL_ERROR = 'The panel could not complete the request (error 503). Try again in a moment.';

describe('connect after a start without the panel', () => {
  const env = environmentForSuite();

  const cases = [
    { away: 'dropped', connectedBefore: false, atLaunch: false, text: SILENT },
    { away: 'dropped', connectedBefore: true, atLaunch: false, text: SILENT },
    { away: 'dropped', connectedBefore: true, atLaunch: true, text: SILENT },
    { away: 'dropped', connectedBefore: false, atLaunch: true, text: SILENT },
    { away: 'slotRefused', connectedBefore: false, atLaunch: false, text: PANEL_ERROR },
    { away: 'slotRefused', connectedBefore: true, atLaunch: false, text: PANEL_ERROR },
    { away: 'slotRefused', connectedBefore: true, atLaunch: true, text: PANEL_ERROR },
  ];
  for (const { away, connectedBefore, atLaunch, text } of cases) {
    const name = `${away}, ${connectedBefore ? 'connected before' : 'never connected'}, ${atLaunch ? 'at launch' : 'Connect pressed'}`;
    it(name, async () => {
      const { page, host } = await signedIn(env);
      if (connectedBefore) {
        await toggle(page).click();
        await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
        await toggle(page).click();
        await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected' });
      }
      if (atLaunch) host.store.set('zvk.settings', JSON.stringify({ autoConnect: true }));
      const installs = host.callsOf('tunnel_install_config').length;
      await AWAY[away](env.panel);
      await page.reload();
      await page.locator('.home').waitFor();
      if (!atLaunch) {
        await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { what: 'a region' });
        await toggle(page).click();
      }
      await until(async () => (await subText(page)) === text, { what: `"${text}"` });
      // the device-limit toast would come with the line
      assert.equal(await page.locator('.toast').count(), 0);
      assert.equal(await statusText(page), 'Not connected');
      assert.equal(host.callsOf('tunnel_install_config').length, installs);
      await page.waitForTimeout(400);
      await mkdir(SHOTS_DIR, { recursive: true });
      await page.screenshot({ path: join(SHOTS_DIR, `road-${away}-${connectedBefore ? 'before' : 'new'}-${atLaunch ? 'launch' : 'click'}.png`) });

      // the panel is back: the same toggle connects, nothing of the slot was lost
      await env.panel.control('DELETE', '/scripts');
      await toggle(page).click();
      await until(async () => (await statusText(page)) === 'Connected', { what: 'connected once the panel answers' });
    });
  }
});

// A start with the panel up, then the panel fails one of the install step's requests: the words
// name what failed (no answer, or the panel's error), never the device slot nor the browser's
// own "Failed to fetch".
const DURING_INSTALL = {
  'the device list and creation dropped': { path: '/client-portal/devices', drop: true },
  'the device list and creation stalled': { path: '/client-portal/devices', delayMs: STALL, passThrough: true },
  'the device list and creation answering 503': { path: '/client-portal/devices', status: 503 },
  'the server switch dropped': { method: 'POST', path: '/client-portal/devices/*/switch-server', drop: true },
  'the configuration dropped': { method: 'GET', path: '/client-portal/devices/*/config/*', drop: true },
  'the server list dropped': { method: 'GET', path: '/client-portal/servers', drop: true },
};

describe('the install step after a start with the panel up', () => {
  const env = environmentForSuite();

  // A connect before makes the slot known, so only the install step asks for it again (and no
  // server switch is sent for the region connected before).
  const cases = [
    { failing: 'the device list and creation dropped', connectedBefore: true, text: SILENT },
    // the panel call's limit passed on the page's clock once the stalled request is sent
    { failing: 'the device list and creation stalled', connectedBefore: true, text: SILENT, stalled: true },
    { failing: 'the device list and creation answering 503', connectedBefore: true, text: PANEL_ERROR },
    { failing: 'the server switch dropped', connectedBefore: false, text: SILENT },
    { failing: 'the configuration dropped', connectedBefore: true, text: SILENT },
    { failing: 'the server list dropped', connectedBefore: false, text: SILENT },
  ];
  for (const { failing, connectedBefore, text, stalled = false } of cases) {
    it(`${failing}, ${connectedBefore ? 'connected before' : 'never connected'}`, async () => {
      const { page, host, errors } = await signedIn(env, {}, { clock: stalled });
      if (connectedBefore) {
        await toggle(page).click();
        await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
        await toggle(page).click();
        await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected' });
      }
      const installs = host.callsOf('tunnel_install_config').length;
      await env.panel.control('DELETE', '/requests');
      await env.panel.script({ ...DURING_INSTALL[failing], persistent: true });
      await toggle(page).click();
      if (stalled) {
        const { path } = DURING_INSTALL[failing];
        await until(async () => (await env.panel.requests(path)).length > 0, { what: 'the stalled request sent' });
        await page.clock.fastForward(PANEL_CALL_LIMIT_MS);
      }
      await until(async () => (await statusText(page)) === 'Not connected', { what: 'the connect to end' });
      assert.equal(await subText(page), text);
      assert.equal(await page.locator('.toast').count(), 0);
      assert.equal(host.callsOf('tunnel_install_config').length, installs);
      const failed = (await env.panel.requests('/client-portal/**')).filter((r) => r.scripted || r.dropped);
      assert.ok(failed.length > 0, 'the failing request was sent');
      assert.deepEqual(errors, []);
      await page.waitForTimeout(400);
      await mkdir(SHOTS_DIR, { recursive: true });
      await page.screenshot({ path: join(SHOTS_DIR, `install-${failing.replaceAll(' ', '-')}.png`) });

      // the panel is back: the same toggle connects
      await env.panel.control('DELETE', '/scripts');
      await toggle(page).click();
      await until(async () => (await statusText(page)) === 'Connected', { what: 'connected once the panel answers' });
    });
  }
});
