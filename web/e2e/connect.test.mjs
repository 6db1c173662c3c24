// The connect road as a user walks it: the toggle, the tunnel's statuses and traffic, the
// refusals, and a start with a tunnel already up.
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

async function waitStatus(page, text, timeoutMs = 10000) {
  await until(async () => (await statusText(page)) === text, { timeoutMs, what: `status "${text}"` });
}

// A first run: the automatic account of this installation on the home screen.
async function signedIn(env, hostOptions = {}) {
  const host = new FakeHost(hostOptions);
  const app = await env.openApp(host);
  await app.page.locator('.home').waitFor();
  const reference = await app.page.locator('[data-test=account-reference]').textContent();
  const userId = Number(reference.replace('ZVK-', ''));
  // the regions are listed at start; the toggle works on them
  await until(async () => (await app.page.locator('.region-country').textContent()) !== 'Select region', { what: 'a region' });
  return { ...app, host, userId };
}

async function connectOnce(page) {
  await toggle(page).click();
  await waitStatus(page, 'Connected');
}

async function disconnectOnce(page) {
  await toggle(page).click();
  await waitStatus(page, 'Disconnected');
}

const regionShown = (page) => page.locator('.region-country').textContent();
const nextConnectNote = (page) => page.getByTestId('next-region');
const savedSessionServer = (host) => JSON.parse(host.store.get('zvk.activeSession') ?? '{}').region?.serverId;

async function chooseProtocol(page, label) {
  await page.getByRole('button', { name: 'Open menu' }).click();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Protocol/ }).click();
  await page.getByRole('dialog', { name: 'Protocol' }).getByRole('button', { name: new RegExp(`^${label}`) }).click();
  await page.getByRole('button', { name: 'Back' }).click();
  await page.locator('.home').waitFor();
}

// Connected to the Netherlands over AmneziaWG, then WireGuard chosen in Settings: the list now
// offers Germany (selected) and the United States; the tunnel stays in Amsterdam.
async function connectedThenWireGuard(env) {
  const app = await signedIn(env, { store: { 'zvk.settings': JSON.stringify({ protocol: 'awg' }) } });
  await connectOnce(app.page);
  assert.equal(await titleStatus(app.page), 'Connected · Amsterdam, NL');
  await chooseProtocol(app.page, 'WireGuard');
  return app;
}

// Home names the tunnel's region, with the line that the selection waits for the next connect.
async function namesTunnelRegion(page) {
  await until(async () => (await regionShown(page)) === 'Netherlands', { what: 'the tunnel\'s region on Home' });
  assert.equal(await nextConnectNote(page).textContent(), 'Germany applies at the next connect.');
  assert.equal(await statusText(page), 'Connected');
  assert.equal(await subText(page), 'Your Internet is private.');
  assert.equal(await titleStatus(page), 'Connected · Amsterdam, NL');
}

// The picked region is shown at the usual and the least window size; screenshots for a look.
async function homeShots(page, name) {
  await mkdir(SHOTS_DIR, { recursive: true });
  for (const size of [{ width: 360, height: 600 }, { width: 330, height: 520 }]) {
    await page.setViewportSize(size);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(SHOTS_DIR, `${name}-${size.width}.png`) });
    const fits = await page.evaluate(() => {
      const home = document.querySelector('.home');
      const isCut = (el) => el.scrollWidth > el.clientWidth;
      const box = (el) => el.getBoundingClientRect();
      const note = document.querySelector('[data-testid=next-region]');
      const pill = box(document.querySelector('.region-pill'));
      const toggleBox = box(document.querySelector('.pill-toggle'));
      return {
        homeScrolls: home.scrollHeight > home.clientHeight || home.scrollWidth > home.clientWidth,
        // the title bar's status may end in "…"; its buttons stay in the window
        titleFits: Math.max(...[...document.querySelectorAll('.title .wbtn')].map((b) => box(b).right)) <= window.innerWidth,
        noteCut: note ? isCut(note) : false,
        clear: pill.bottom <= toggleBox.top && (!note || box(note).bottom <= toggleBox.top),
      };
    });
    assert.deepEqual(fits, { homeScrolls: false, titleFits: true, noteCut: false, clear: true }, `Home at ${size.width} px`);
  }
  await page.setViewportSize({ width: 360, height: 600 });
}

describe('connect and disconnect', () => {
  const env = environmentForSuite();

  it('connects the lowest-ping region with the chosen DNS, shows traffic, disconnects', async () => {
    const settings = JSON.stringify({ dns: 'cloudflare' });
    const { page, host, userId, errors, offMachineRequests } = await signedIn(env, {
      store: { 'zvk.settings': settings },
      tunnelDelayMs: 800,
    });
    assert.equal(await page.locator('.region-country').textContent(), 'Germany');

    await toggle(page).click();
    await waitStatus(page, 'Connecting…');
    await waitStatus(page, 'Connected');
    assert.equal(await subText(page), 'Your Internet is private.');
    assert.equal(await titleStatus(page), 'Connected · Frankfurt, DE');

    // the first connect of an automatic account makes this computer's slot
    const creations = (await env.panel.requests('/client-portal/devices')).filter((r) => r.method === 'POST');
    assert.ok(creations.length >= 1);
    assert.deepEqual([...new Set(creations.map((r) => r.body.label))], ['Windows 07D4']);
    const account = await env.panel.control('GET', `/accounts/${userId}`);
    assert.deepEqual(account.devices.map((d) => d.label), ['Windows 07D4']);
    const [install] = host.callsOf('tunnel_install_config');
    assert.equal(install.args.flavor, 'wg');
    assert.equal(install.args.name, 'Frankfurt, DE');
    assert.match(install.args.wgQuick, /^DNS = 1\.1\.1\.1, 1\.0\.0\.1$/m);
    assert.doesNotMatch(install.args.wgQuick, /^DNS = 10\./m);

    // traffic totals every few seconds become a speed
    await host.emit('tunnel:stats', { rx_bytes: 1_000_000, tx_bytes: 400_000, rtt_ms: null });
    await page.waitForTimeout(1200);
    await host.emit('tunnel:stats', { rx_bytes: 3_500_000, tx_bytes: 900_000, rtt_ms: null });
    await until(async () => (await page.getByTestId('speed-down').textContent()) !== '0.00', { what: 'a download speed' });
    assert.notEqual(await page.getByTestId('speed-up').textContent(), '0.00');
    await mkdir(SHOTS_DIR, { recursive: true });
    await page.screenshot({ path: join(SHOTS_DIR, 'home-connected.png') });

    // the service answers the disconnect late: the page goes idle by itself within 1.5 s
    host.tunnelDelayMs = 20000;
    await toggle(page).click();
    await waitStatus(page, 'Disconnecting…');
    const asked = Date.now();
    await waitStatus(page, 'Disconnected', 5000);
    assert.ok(Date.now() - asked < 3000, 'idle within 1.5 s of the answer');
    assert.equal(await subText(page), 'Your Internet is not private.');
    host.stop();
    host.setTunnel('disconnected', null);

    // a second connect to the same region sends no switch
    host.tunnelDelayMs = 100;
    await connectOnce(page);
    const switches = await env.panel.requests('/client-portal/devices/*/switch-server');
    assert.equal(switches.length, 1);
    assert.equal((await env.panel.requests('/client-portal/devices/*/config/*')).length, 2);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('starts with a connected tunnel whose region is no longer listed', async () => {
    const { page, host } = await signedIn(env);
    // the start is over: both its status reads found no tunnel (each removes a saved session)
    await until(() => host.calls.filter((c) => c.command === 'secure_remove' && c.args.key === 'zvk.activeSession').length === 2, {
      what: 'the start over',
    });
    const gone = { code: 'OSAKA-99', name: 'Osaka, JP', country: 'Japan', countryCode: 'JP', ping: 5, load: 0.5, protocol: 'wg', serverId: 99, serverCategory: 'vpn', serverType: 'wireguard' };
    host.store.set('zvk.activeSession', JSON.stringify({ region: gone, connectedAt: Date.now() - 60000 }));
    host.setTunnel('connected', 'osaka-jp');
    await page.reload();
    await page.locator('.home').waitFor();
    await waitStatus(page, 'Connected');
    // the tunnel still runs in Osaka: it is named so, and the selection waits for the next connect
    await until(async () => (await titleStatus(page)) === 'Connected · Osaka, JP', { what: 'the region in the title bar' });
    await until(async () => (await nextConnectNote(page).count()) === 1, { what: 'the regions listed' });
    assert.equal(await regionShown(page), 'Japan');
    assert.equal(await nextConnectNote(page).textContent(), 'Germany applies at the next connect.');
    assert.equal(JSON.parse(host.store.get('zvk.activeSession') ?? '{}').region?.serverId, 99);
  });
  it('a protocol change while connected: Home names the tunnel\'s region; picking the selection switches to it', async () => {
    const { page, host } = await connectedThenWireGuard(env);
    await namesTunnelRegion(page);
    await homeShots(page, 'home-tunnel-elsewhere');
    // nothing moved the tunnel
    assert.equal(host.callsOf('tunnel_install_config').length, 1);
    assert.equal(host.callsOf('tunnel_disconnect').length, 0);
    assert.equal(savedSessionServer(host), 2);

    // the list keeps the protocol's filter and its selection
    await page.getByTestId('region-pill').click();
    const picker = page.getByRole('dialog', { name: 'Choose your server' });
    await until(async () => (await picker.locator('.picker-item').count()) === 2, { what: 'the WireGuard regions' });
    assert.deepEqual(await picker.locator('.picker-item').evaluateAll((items) => items.map((i) => i.dataset.key)), ['FRANKFUR-1', 'NEWYORK-3']);
    assert.equal(await picker.locator('.picker-item[data-key="FRANKFUR-1"] .picker-check').count(), 1);

    // the selected region, picked while the tunnel runs elsewhere, is switched to and named at once
    // (its configuration comes slowly, so the switch can be seen)
    await env.panel.script({ method: 'GET', path: '/client-portal/devices/*/config/*', delayMs: 1500, passThrough: true });
    await picker.locator('.picker-item[data-key="FRANKFUR-1"]').click();
    await waitStatus(page, 'Switching to Frankfurt, DE…');
    assert.equal(await regionShown(page), 'Germany');
    assert.equal(await nextConnectNote(page).count(), 0);
    await homeShots(page, 'home-switching');
    await waitStatus(page, 'Connected', 15000);
    assert.equal(await titleStatus(page), 'Connected · Frankfurt, DE');
    assert.equal(await regionShown(page), 'Germany');
    assert.equal(await nextConnectNote(page).count(), 0);
    const installs = host.callsOf('tunnel_install_config');
    assert.equal(installs.length, 2);
    assert.deepEqual([installs[1].args.name, installs[1].args.flavor], ['Frankfurt, DE', 'wg']);
    await until(() => savedSessionServer(host) === 1, { what: 'the session saved with Germany' });

    // picking it again changes nothing
    await page.getByTestId('region-pill').click();
    await picker.locator('.picker-item[data-key="FRANKFUR-1"]').click();
    await page.waitForTimeout(600);
    assert.equal(await statusText(page), 'Connected');
    assert.equal(host.callsOf('tunnel_install_config').length, 2);
  });

  it('a protocol change while connected, then another region picked: the tunnel switches there', async () => {
    const { page, host } = await connectedThenWireGuard(env);
    await namesTunnelRegion(page);
    await page.getByTestId('region-pill').click();
    await page.locator('.picker-item[data-key="NEWYORK-3"]').click();
    await waitStatus(page, 'Connected', 15000);
    assert.equal(await regionShown(page), 'United States');
    assert.equal(await nextConnectNote(page).count(), 0);
    assert.equal(await titleStatus(page), 'Connected · New York, US');
    await until(() => savedSessionServer(host) === 3, { what: 'the session saved with the United States' });
  });

  it('a restart while connected after a protocol change keeps the tunnel\'s region', async () => {
    const { page, host } = await connectedThenWireGuard(env);
    await namesTunnelRegion(page);
    await page.reload();
    await page.locator('.home').waitFor();
    await waitStatus(page, 'Connected');
    await namesTunnelRegion(page);
    assert.equal(savedSessionServer(host), 2);
    // the service repeats its status: the session still names the tunnel's region
    host.setTunnel('connected', 'amsterdamnl');
    await page.waitForTimeout(300);
    assert.equal(savedSessionServer(host), 2);
    await namesTunnelRegion(page);
    assert.equal(host.callsOf('tunnel_install_config').length, 1);

    // once the tunnel is down, Home names the next connect's region
    await disconnectOnce(page);
    assert.equal(await regionShown(page), 'Germany');
    assert.equal(await nextConnectNote(page).count(), 0);
    assert.equal(host.store.has('zvk.activeSession'), false);
  });

  it('a protocol chosen in Settings shows on Home at once, and the connect uses that region', async () => {
    const { page, host } = await signedIn(env, { store: { 'zvk.settings': JSON.stringify({ protocol: 'awg' }) } });
    assert.equal(await page.locator('.region-country').textContent(), 'Netherlands');
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: /^Protocol/ }).click();
    await page.getByRole('dialog', { name: 'Protocol' }).getByRole('button', { name: /^WireGuard/ }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    assert.equal(await page.locator('.region-country').textContent(), 'Germany');
    await connectOnce(page);
    const [install] = host.callsOf('tunnel_install_config');
    assert.equal(install.args.name, 'Frankfurt, DE');
    assert.equal(install.args.flavor, 'wg');
  });

  it('a restart while the panel stalls: the tunnel shows and the tray disconnects at once', async () => {
    const { page, host } = await signedIn(env);
    await connectOnce(page);
    await env.panel.script({ method: 'GET', path: '/client-portal/auth/me', delayMs: 60000, passThrough: true, persistent: true });
    await env.panel.script({ method: 'GET', path: '/client-portal/devices', delayMs: 60000, passThrough: true, persistent: true });
    await page.reload();
    await page.locator('.boot-screen').waitFor();
    await until(async () => (await titleStatus(page)).startsWith('Connected'), { what: 'the title bar showing the tunnel' });
    assert.ok(await page.locator('.boot-screen').isVisible(), 'the panel is still being waited for');
    const before = host.callsOf('tunnel_disconnect').length;
    assert.ok((await host.emit('tray-disconnect')) > 0, 'the tray reaches a listener');
    await until(() => host.callsOf('tunnel_disconnect').length > before, { what: 'the tray\'s disconnect' });
    await until(async () => (await titleStatus(page)) === 'Offline', { what: 'the title bar going offline' });
    await env.panel.reset();
  });
});

describe('connect refusals', () => {
  const env = environmentForSuite();

  it('no active plan: a toast and the plans view', async () => {
    const { page, userId } = await signedIn(env);
    await env.panel.control('PATCH', `/accounts/${userId}`, { days: -1 });
    await toggle(page).click();
    await page.locator('.toast').getByText('Active plan required').waitFor();
    await page.locator('.plans').waitFor();
  });

  it('the switch cool-down', async () => {
    const { page } = await signedIn(env);
    await connectOnce(page);
    await env.panel.control('PUT', '/config', { switchCooldownSeconds: 300 });
    await page.getByTestId('region-pill').click();
    await page.locator('.picker-item[data-key="NEWYORK-3"]').click();
    await until(async () => (await subText(page)) === 'Region switch cooldown — wait a moment.', { timeoutMs: 15000, what: 'the cool-down text' });
    assert.equal(await statusText(page), 'Not connected');
  });

  it('a tunnel that fails', async () => {
    const { page, host } = await signedIn(env);
    host.tunnelOutcome = 'failed';
    await toggle(page).click();
    await until(async () => (await subText(page)) === "Couldn't reach the gateway.", { what: 'the failure text' });
    assert.equal(await statusText(page), 'Not connected');
  });

  it('the device limit without a slot of its own', async () => {
    const { page, userId } = await signedIn(env);
    for (const label of ['Pixel 1111', 'Laptop 2222']) {
      await env.panel.control('POST', '/devices', { user_id: userId, label, bound_device_id: `other-${label}` });
    }
    await toggle(page).click();
    await page.locator('.toast').getByText('Device unavailable').waitFor();
    assert.equal(await subText(page), 'No device slot is available for this account.');
  });

  it('the device limit with a known slot that was removed elsewhere', async () => {
    const { page, host, userId } = await signedIn(env);
    await connectOnce(page);
    await disconnectOnce(page);
    const token = host.store.get('zvk.token');
    const slot = Number(host.store.get('zvk.slotId'));
    const removed = await env.panel.api('DELETE', `/client-portal/devices/${slot}`, undefined, { authorization: `Bearer ${token}` });
    assert.equal(removed.status, 200);
    for (const label of ['Pixel 1111', 'Laptop 2222']) {
      await env.panel.control('POST', '/devices', { user_id: userId, label, bound_device_id: `other-${label}` });
    }
    await toggle(page).click();
    await until(
      async () => (await subText(page)) === 'You have reached the device limit for your plan. Remove a device or upgrade to connect this one.',
      { what: 'the device-limit text' },
    );
  });

  it('a slot taken by another installation: release it and connect again', async () => {
    const { page, host } = await signedIn(env);
    await connectOnce(page);
    await disconnectOnce(page);
    const token = host.store.get('zvk.token');
    const slot = Number(host.store.get('zvk.slotId'));
    const other = { authorization: `Bearer ${token}`, 'x-device-id': 'another-installation-0000' };
    assert.equal((await env.panel.api('POST', `/client-portal/devices/${slot}/release`, {}, other)).status, 200);
    assert.equal((await env.panel.api('GET', `/client-portal/devices/${slot}/config/1`, undefined, other)).status, 200);
    // this installation cannot create a slot right now, so it falls back to the one it remembers
    await env.panel.script({ method: 'POST', path: '/client-portal/devices', status: 503, body: { detail: 'busy' } });

    await toggle(page).click();
    const toast = page.locator('.toast');
    await toast.getByText('Device not registered').waitFor();
    assert.equal(await subText(page), 'This install is not authorized for your active slot. Release it from another device first.');
    await toast.getByRole('button', { name: 'Release this device' }).click();
    await waitStatus(page, 'Connected');
    // The refusal's toast goes with the release; a loaded machine may draw "Connected" first.
    await page.waitForFunction(() => document.querySelectorAll('.toast').length === 0, null, { timeout: 10_000 });
    assert.equal((await env.panel.requests(`/client-portal/devices/${slot}/release`)).length, 2);
  });
});
