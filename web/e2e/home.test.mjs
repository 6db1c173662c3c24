// The home screen around the toggle: the help-desk badge, the plan header, the menu and the
// devices picker.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };

async function refreshOnFocus(page) {
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

async function refreshOnVisible(page) {
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
}

describe('home screen', () => {
  const env = environmentForSuite();

  it('an automatic account: unread badge, plan texts, a menu without Devices and Sign out', async () => {
    await env.panel.script({ method: 'GET', path: '/client-portal/support/unread-count', status: 200, body: { unread: 150 }, persistent: true });
    const { page } = await env.openApp(new FakeHost());
    await page.locator('.home').waitFor();
    const badge = page.getByTestId('unread-badge');
    await badge.waitFor();
    assert.equal((await badge.textContent()).trim(), '99+');
    assert.equal(await badge.getAttribute('aria-label'), '150 unread messages');
    assert.equal(await page.getByTestId('help-desk').getAttribute('aria-label'), 'Open Help Desk chat. 150 unread messages');

    await env.panel.control('DELETE', '/scripts');
    await refreshOnFocus(page);
    await until(async () => (await badge.count()) === 0, { what: 'the badge gone' });
    assert.equal(await page.getByTestId('help-desk').getAttribute('aria-label'), 'Open Help Desk chat');

    // a trial: valid until its date; no expiry: active; run out: expired
    const reference = await page.locator('[data-test=account-reference]').textContent();
    const userId = Number(reference.replace('ZVK-', ''));
    const planText = () => page.getByTestId('plan-text').textContent();
    await until(async () => /^Valid until [A-Z][a-z]{2} \d{1,2}, \d{4}$/.test(await planText()), { what: 'the expiry date' });
    assert.equal(await page.getByTestId('plan-header').getAttribute('aria-label'), `Open plan details. ${await planText()}`);
    await env.panel.control('PATCH', `/accounts/${userId}`, { days: null });
    await refreshOnVisible(page);
    await until(async () => (await planText()) === 'Plan active', { what: 'Plan active' });
    await env.panel.control('PATCH', `/accounts/${userId}`, { status: 'expired' });
    await refreshOnVisible(page);
    await until(async () => ['Plan expired', 'No active plan'].includes(await planText()), { what: 'the plan gone' });

    await page.getByRole('button', { name: 'Open menu' }).click();
    const menu = page.getByTestId('menu-sheet');
    await menu.waitFor();
    assert.equal(await menu.locator('.menu-name').textContent(), reference);
    assert.equal(await menu.locator('.menu-email').count(), 0);
    assert.deepEqual((await menu.locator('.menu-row').allTextContents()).map((t) => t.trim()), ['Settings', 'Plan', 'Help']);
    await menu.click({ position: { x: 5, y: 300 } });
    await until(async () => (await menu.count()) === 0, { what: 'the menu closed' });
  });

  it('keyboard: the connect toggle has the focus back after each turn, unless the user moved it', async () => {
    const host = new FakeHost({ tunnelDelayMs: 600 });
    const { page } = await env.openApp(host);
    await page.locator('.home').waitFor();
    await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { timeoutMs: 15000, what: 'a region' });
    const toggle = page.getByTestId('connect-toggle');
    const status = () => page.getByTestId('status-text').textContent();
    const waitStatus = (text) => until(async () => (await status()) === text, { timeoutMs: 15000, what: `status "${text}"` });
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return el === document.body || !el ? 'page' : el.dataset.testid || el.getAttribute('aria-label') || el.tagName;
    });

    await toggle.focus();
    await page.keyboard.press('Space');
    await waitStatus('Connecting…');
    await waitStatus('Connected');
    await until(async () => (await focused()) === 'connect-toggle', { what: 'the focus back on the toggle' });
    await page.keyboard.press('Space');
    await waitStatus('Disconnected');
    await until(async () => (await focused()) === 'connect-toggle', { what: 'the focus back after the disconnect' });

    // the user tabs away while it connects: the focus stays where the user put it
    host.tunnelDelayMs = 2500;
    await page.keyboard.press('Space');
    await waitStatus('Connecting…');
    await page.keyboard.press('Tab');
    const moved = await focused();
    assert.ok(!['page', 'connect-toggle'].includes(moved), `the Tab moved the focus (to ${moved})`);
    await waitStatus('Connected');
    await page.waitForTimeout(200);
    assert.equal(await focused(), moved);
  });

  it('a password account removes this computer from its devices and is signed out', async () => {
    const created = await env.panel.control('POST', '/accounts', {
      username: 'kim', password: 'kim-password-1', email: 'kim@example.com', tier: 'pro', days: 30,
    });
    await env.panel.control('POST', '/devices', { user_id: created.user.id, label: 'Pixel 4F2A', bound_device_id: 'phone-0000-4f2a' });
    const host = new FakeHost({ store: { ...LEGACY, 'zvk.token': created.access_token } });
    const { page } = await env.openApp(host);
    await page.locator('.home').waitFor();
    await until(() => host.store.get('zvk.currentDeviceSlotId'), { what: 'this computer\'s slot' });

    await page.getByRole('button', { name: 'Open menu' }).click();
    const menu = page.getByTestId('menu-sheet');
    assert.equal(await menu.locator('.menu-name').textContent(), 'kim');
    assert.equal(await menu.locator('.menu-email').textContent(), 'kim@example.com');
    await menu.getByRole('button', { name: 'Devices' }).click();
    const picker = page.getByRole('dialog', { name: 'Your devices' });
    await picker.waitFor();
    const mine = host.store.get('zvk.currentDeviceSlotId');
    await until(async () => (await picker.locator('.picker-item').count()) === 2, { what: 'both devices' });
    assert.equal(await picker.locator(`.picker-item[data-key="${mine}"] .picker-sub`).textContent(), 'this device · offline');

    await picker.getByRole('button', { name: 'Remove Windows 07D4' }).click();
    await picker.getByText('This computer will lose VPN access and the app will sign out.').waitFor();
    await picker.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByText('Sign in to your secured network').waitFor();
    const deleted = await env.panel.requests(`/client-portal/devices/${mine}`);
    assert.equal(deleted.filter((r) => r.method === 'DELETE' && r.status === 200).length, 1);
    assert.ok(host.callsOf('tunnel_disconnect').length >= 1);
    assert.equal(host.store.has('zvk.currentDeviceSlotId'), false);
    const account = await env.panel.control('GET', `/accounts/${created.user.id}`);
    assert.deepEqual(account.devices.map((d) => d.label), ['Pixel 4F2A']);
  });
});
