// The home screen around the toggle: the help-desk badge, the plan header, the menu and the
// devices picker.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };

// Where the keyboard focus is: the sheet, menu or dialog around it (else the page) and the control's name.
function focusedIn(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return 'page';
    const where = active.closest('[role=dialog], [role=group]')?.getAttribute('aria-label') ?? 'page';
    const name = active.getAttribute('aria-label') || active.dataset.testid || (active.querySelector('.picker-label') ?? active).textContent.trim();
    return `${where}: ${name}`;
  });
}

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

  it('keyboard only: the region picker and the menu take the focus and give it back to what opened them', async () => {
    const created = await env.panel.control('POST', '/accounts', {
      username: 'lee', password: 'lee-password-1', email: 'lee@example.com', tier: 'pro', days: 30,
    });
    const host = new FakeHost({ store: { ...LEGACY, 'zvk.token': created.access_token } });
    const { page, errors } = await env.openApp(host);
    await page.locator('.home').waitFor();
    const country = () => page.locator('.region-country').textContent();
    await until(async () => (await country()) !== 'Select region', { timeoutMs: 15000, what: 'a region' });
    const before = await country();

    // the region picker: opened with Enter, Tab walks its rows only, Enter on another picks it
    const pill = page.getByTestId('region-pill');
    await pill.focus();
    await page.keyboard.press('Enter');
    const regions = page.getByRole('dialog', { name: 'Choose your server' });
    await regions.waitFor();
    await until(async () => (await regions.locator('.picker-item').count()) >= 2, { what: 'the regions listed' });
    const labels = (await regions.locator('.picker-label').allTextContents()).map((t) => t.trim());
    assert.equal(await focusedIn(page), 'Choose your server: Choose your server', 'the sheet has the focus');
    const path = [];
    for (let i = 0; i < labels.length; i++) {
      await page.keyboard.press('Tab');
      path.push(await focusedIn(page));
    }
    assert.deepEqual(path, labels.map((label) => `Choose your server: ${label}`));
    const other = labels.findIndex((label) => label !== before);
    for (let i = labels.length - 1; i > other; i--) await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await regions.waitFor({ state: 'detached' });
    assert.equal(await country(), labels[other]);
    assert.equal(await focusedIn(page), 'page: region-pill', 'the region button has the focus back');
    await page.keyboard.press('Tab');
    assert.equal(await focusedIn(page), 'page: Connect', 'the next Tab goes on from the region button');
    assert.equal(await page.getByTestId('status-text').textContent(), 'Disconnected', 'no key reached the toggle behind the sheet');

    // the menu: its rows, then Devices hands over to the devices picker, and picking gives the focus back to the menu button
    await page.getByTestId('menu-button').focus();
    await page.keyboard.press('Enter');
    await page.getByRole('group', { name: 'Menu' }).waitFor();
    assert.equal(await focusedIn(page), 'Menu: Menu');
    const rows = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      rows.push(await focusedIn(page));
    }
    assert.deepEqual(rows, ['Settings', 'Plan', 'Devices', 'Help', 'Sign out'].map((row) => `Menu: ${row}`));
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    const devices = page.getByRole('dialog', { name: 'Your devices' });
    await devices.waitFor();
    await until(async () => (await devices.locator('.picker-item').count()) === 1, { what: 'this computer listed' });
    await page.getByRole('group', { name: 'Menu' }).waitFor({ state: 'detached' });
    assert.equal(await focusedIn(page), 'Your devices: Your devices');
    await page.keyboard.press('Tab');
    assert.match(await focusedIn(page), /^Your devices: Windows /);
    await page.keyboard.press('Enter');
    await devices.waitFor({ state: 'detached' });
    assert.equal(await focusedIn(page), 'page: Open menu', 'the menu button has the focus back');
    assert.deepEqual(errors, []);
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
