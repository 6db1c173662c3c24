import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';
import { openFromHome, signedInUserId } from './screens.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };
const ACCOUNT = '/client-portal';

describe('accounts and device slots on one computer', () => {
  const env = environmentForSuite();

  async function signIn(page, name, password) {
    await page.getByLabel('Email or Username').fill(name);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'LOGIN' }).click();
  }

  async function signOut(page) {
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Sign in to your secured network').waitFor();
  }

  it('the next account never sees the previous one\'s profile, devices, plan or checkout when reads fail', async () => {
    const host = new FakeHost({ store: LEGACY });
    let { page, errors } = await env.openApp(host);
    await signIn(page, 'demo', 'demo-password-1');
    await page.locator('.home').waitFor();
    const demoId = await signedInUserId(host);
    await env.panel.control('POST', '/devices', { user_id: Number(demoId), label: 'Pixel 8 4F2A', bound_device_id: 'phone' });
    await page.reload();
    await page.locator('.home').waitFor();
    await until(() => host.store.get('zvk.sub') && host.store.get('zvk.user.v2')?.includes('Pixel 8'), { what: 'the cached profile and plan' });
    const earlier = { profile: host.store.get('zvk.user.v2'), plan: host.store.get('zvk.sub') };
    // an open checkout of the first account
    await openFromHome(page, 'plans');
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    await page.getByLabel('Amount in USD').fill('42');
    await page.getByRole('button', { name: 'Continue to payment' }).click();
    await page.getByRole('dialog', { name: 'Your checkout' }).getByText('$42.00 USD', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Home' }).click();
    await signOut(page);
    assert.equal(host.store.has('zvk.user.v2'), false, 'sign-out clears the cached profile');
    assert.equal(host.store.has('zvk.sub'), false, 'sign-out clears the cached plan');
    assert.ok(host.store.has(`zvk.pendingBalanceTopup.${demoId}`), 'the checkout stays under its own account');

    // as an older version left them: the first account's caches still there; then a second
    // account signs in while its profile and plan cannot be read, and the program starts again
    host.store.set('zvk.user.v2', earlier.profile);
    host.store.set('zvk.sub', earlier.plan);
    for (const path of ['/auth/me', '/subscription', '/devices']) {
      await env.panel.script({ method: 'GET', path: `${ACCOUNT}${path}`, status: 503, body: { detail: 'busy' }, persistent: true });
    }
    await signIn(page, 'free', 'free-password-1');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await until(() => host.store.get('zvk.slotId'), { what: 'the second account signed in' });
    ({ page, errors } = await env.openApp(host));
    await page.locator('.home').waitFor();
    await new Promise((resolve) => setTimeout(resolve, 500));
    const text = await page.locator('body').textContent();
    assert.doesNotMatch(text, /Dana Demo|demo@tessaline\.test|\bpro\b/i);

    await page.getByRole('button', { name: 'Open menu' }).click();
    const menu = page.getByTestId('menu-sheet');
    assert.doesNotMatch(await menu.textContent(), /Dana Demo|demo@tessaline\.test/);
    await page.getByRole('button', { name: 'Devices' }).click();
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.doesNotMatch(await page.locator('body').textContent(), /Windows 07D4|Pixel 8/);
    await page.reload();

    await openFromHome(page, 'plans');
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(await page.getByRole('dialog', { name: 'Your checkout' }).count(), 0);
    assert.doesNotMatch(await page.locator('body').textContent(), /\$42\.00/);
    assert.deepEqual(errors, []);
  });

  it('a new computer on a plan at its device limit takes the free slot the panel offers and connects', async () => {
    const { body: demo } = await env.panel.api('POST', `${ACCOUNT}/auth/login`, { identifier: 'demo', password: 'demo-password-1' });
    const userId = demo.user.id;
    for (const bound of ['phone-1', 'laptop-2', 'tablet-3', 'desk-4']) {
      await env.panel.control('POST', '/devices', { user_id: userId, label: bound, bound_device_id: bound });
    }
    const free = await env.panel.control('POST', '/devices', { user_id: userId, label: 'Released slot' });

    const host = new FakeHost({ store: LEGACY });
    const { page, errors } = await env.openApp(host);
    await signIn(page, 'demo', 'demo-password-1');
    await page.locator('.home').waitFor();
    await until(() => host.store.get('zvk.slotId'), { what: 'a slot taken' });
    assert.equal(host.store.get('zvk.slotId'), String(free.id));
    const created = (await env.panel.requests(`${ACCOUNT}/devices`)).filter((r) => r.method === 'POST');
    assert.equal(created[0].status, 409, 'the plan is at its limit');

    await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { what: 'a region' });
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await page.getByTestId('status-text').textContent()) === 'Connected', { what: 'connected', timeoutMs: 15000 });
    assert.deepEqual(errors, []);
  });

  it('a sign-out while the start lists the regions ends the start: no connect at launch, nothing listed for the next account', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, errors } = await env.openApp(host);
    await signIn(page, 'demo', 'demo-password-1');
    await page.locator('.home').waitFor();
    await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { what: 'the regions listed' });
    host.store.set('zvk.settings', JSON.stringify({ autoConnect: true }));
    host.store.delete('zvk.regions.v2');
    // the restart's region list answers 3 s late, after the sign-out
    await page.route(
      (url) => url.pathname === `${ACCOUNT}/servers`,
      async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 3000));
        await route.continue().catch(() => {});
      },
    );
    await page.reload();
    await page.locator('.home').waitFor();
    await page.evaluate(() => {
      window.__titles = [];
      new MutationObserver(() => window.__titles.push(document.querySelector('.title .status')?.textContent)).observe(document, {
        childList: true,
        subtree: true,
        characterData: true,
      });
    });
    // counted as the page sends them: a read sent before the sign-out may reach a loaded panel after it
    const sent = [];
    page.on('request', (request) => sent.push(new URL(request.url()).pathname));
    await signOut(page);
    const signedOutAt = sent.length;
    await page.waitForTimeout(4500);
    assert.ok(!(await page.evaluate(() => window.__titles)).includes('Connecting…'), 'no connect after the sign-out');
    const after = sent.slice(signedOutAt).filter((path) => path.startsWith(ACCOUNT));
    assert.deepEqual(after.filter((path) => !path.startsWith(`${ACCOUNT}/servers`)), [], 'nothing asked for the account gone');
    assert.equal(host.callsOf('tunnel_install_config').length, 0);
    assert.equal(host.store.has('zvk.regions.v2'), false, 'its listing is not kept');
    await page.getByText('Sign in to your secured network').waitFor();
    assert.deepEqual(errors, []);
  });
});
