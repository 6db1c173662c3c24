import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { FakeHost } from './fakeHost.mjs';
import { SHOTS_DIR, environmentForSuite, until } from './harness.mjs';

describe('first run', () => {
  const env = environmentForSuite();

  it('creates the automatic account for this installation and reaches the signed-in view', async () => {
    const host = new FakeHost();
    const { page, offMachineRequests, errors } = await env.openApp(host);
    await page.locator('.home').waitFor();

    const [bootstrap] = await env.panel.requests('/client-portal/auth/auto/bootstrap');
    assert.ok(bootstrap, 'a bootstrap request was sent');
    assert.deepEqual(bootstrap.body, { device_id: host.installId });
    assert.equal(bootstrap.headers['x-client-platform'], 'windows');
    assert.equal(bootstrap.headers['x-client-app'], 'tessaline');

    const reference = await page.locator('[data-test=account-reference]').textContent();
    assert.match(reference, /^ZVK-\d+$/);
    for (const key of ['zvk.token', 'zvk.autoDeviceKey', 'zvk.autoRecoveryCode']) {
      assert.ok(host.store.get(key), `${key} is stored`);
    }
    assert.equal(host.store.get('zvk.deviceId'), host.installId);
    assert.equal(host.store.has('zvk.autoBootstrapPending'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaline.signedIn')), '1');

    // The session token is used on panel calls but never kept in the page's stores.
    const [me] = await env.panel.requests('/client-portal/devices');
    assert.equal(me.headers.authorization, `Bearer ${host.store.get('zvk.token')}`);
    assert.equal(me.headers['x-device-id'], host.installId);
    assert.equal(me.headers['x-app-device-key'], host.store.get('zvk.autoDeviceKey'));

    // The start-up reads happened and the desktop's events are subscribed.
    assert.ok(host.callsOf('autostart_enabled').length >= 1);
    await until(() => host.listened.includes('tray-disconnect'), { what: 'the event subscriptions' });
    // the core's own bridge listener comes first, then the app's five in order
    assert.deepEqual(host.listened.slice(-5), ['tunnel:state', 'tunnel:stats', 'hotkey-toggle-connect', 'tray-connect', 'tray-disconnect']);

    await mkdir(SHOTS_DIR, { recursive: true });
    await page.screenshot({ path: join(SHOTS_DIR, 'signed-in.png') });

    // A reload keeps the account: no second bootstrap.
    await page.reload();
    await page.locator('.home').waitFor();
    assert.equal((await env.panel.requests('/client-portal/auth/auto/bootstrap')).length, 1);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('shows the server’s brand name in the title bar, and the product name when branding fails', async () => {
    await env.panel.branding({ branding: { branding_customer_app_name: '', branding_app_name: 'Acme <b>VPN</b>' } });
    const first = await env.openApp();
    await first.page.locator('.title .brand', { hasText: 'Acme <b>VPN</b>' }).waitFor();
    assert.equal(await first.page.locator('.title .brand b').count(), 0, 'server text is never markup');
    const brandRequest = (await env.panel.requests('/api/v1/public/branding')).at(-1);
    assert.equal(brandRequest.headers.authorization, undefined);
    assert.equal(brandRequest.headers['x-device-id'], undefined);
    assert.deepEqual(first.offMachineRequests(), []);

    await env.panel.branding({ fail: { status: 500, detail: 'down' } });
    const second = await env.openApp();
    await second.page.locator('.home').waitFor();
    await second.page.waitForFunction(() => document.querySelector('.title .brand')?.textContent === 'Tessaline');
    assert.ok((await env.panel.requests('/api/v1/public/branding')).length >= 2);
    assert.deepEqual(second.offMachineRequests(), []);
  });

  it('a failed automatic set-up offers to try again, and trying again signs in', async () => {
    await env.panel.script({ method: 'POST', path: '/client-portal/auth/auto/bootstrap', status: 503, body: { detail: 'maintenance' } });
    const host = new FakeHost();
    const { page, offMachineRequests } = await env.openApp(host);
    await page.getByText('Account setup needs a connection').waitFor();
    await page.getByText('Automatic setup is unavailable. Please try again or contact Help Desk.').waitFor();
    assert.equal(host.store.has('zvk.token'), false);
    assert.equal(host.store.get('zvk.autoBootstrapPending'), `v1:${env.panel.origin}`);
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.home').waitFor();
    assert.deepEqual(offMachineRequests(), []);
  });

  it('follows the desktop’s tunnel events in the title bar and disconnects on the tray’s request', async () => {
    const host = new FakeHost({ tunnelDelayMs: 50 });
    const { page, offMachineRequests } = await env.openApp(host);
    await page.locator('.home').waitFor();
    // events sent before the page subscribes are not seen
    await until(() => host.listened.includes('tray-disconnect'), { what: 'the event subscriptions' });
    // the service's status answers as its events say: the start-up reads it once the regions are in
    host.setTunnel('connecting', 'frankfurt');
    await page.locator('.title .status', { hasText: 'Connecting…' }).waitFor();
    assert.equal(await page.locator('.title .dot.busy').count(), 1);
    host.setTunnel('connected', 'frankfurt');
    await page.locator('.title .dot.on').waitFor();
    await host.emit('tray-disconnect');
    await page.locator('.title .status', { hasText: 'Offline' }).waitFor();
    assert.equal(host.callsOf('tunnel_disconnect').length, 1);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('a stored dark theme changes only the status dot', async () => {
    const host = new FakeHost({ store: { 'zvk.settings': '{"theme":"dark"}' } });
    const { page, offMachineRequests } = await env.openApp(host);
    await page.locator('.home').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    const look = await page.evaluate(() => ({
      dot: getComputedStyle(document.querySelector('.title .dot')).backgroundColor,
      screen: getComputedStyle(document.querySelector('.wapp2')).backgroundColor,
    }));
    assert.deepEqual(look, { dot: 'rgba(241, 244, 255, 0.55)', screen: 'rgb(255, 255, 255)' });
    assert.deepEqual(offMachineRequests(), []);
  });

  it('drives the window from the title bar buttons', async () => {
    const host = new FakeHost();
    const { page, offMachineRequests } = await env.openApp(host);
    await page.locator('.home').waitFor();
    await page.getByRole('button', { name: 'Maximize' }).click();
    await page.getByRole('button', { name: 'Restore' }).waitFor();
    assert.equal(host.maximized, true);
    await page.getByRole('button', { name: 'Restore' }).click();
    await page.getByRole('button', { name: 'Maximize' }).waitFor();
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Hide to tray' }).click();
    const windowCalls = host.calls.map((c) => c.command).filter((c) => c.startsWith('plugin:window|'));
    assert.deepEqual(windowCalls, [
      'plugin:window|is_maximized',
      'plugin:window|maximize',
      'plugin:window|is_maximized',
      'plugin:window|unmaximize',
      'plugin:window|minimize',
      'plugin:window|hide',
    ]);
    await page.locator('.title .status').dispatchEvent('mousedown', { button: 0, detail: 1 });
    assert.equal(host.callsOf('plugin:window|start_dragging').length, 1);
    assert.deepEqual(offMachineRequests(), []);
  });
});
