// The screens at 360×600 and at the window's least size (330×520) with long texts from the
// server: nothing leaves its box or is cut without an ellipsis, and no toast covers the text
// the user must read. Screenshots of each state go to e2e/.out/layout-* for a look.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { FakeHost } from './fakeHost.mjs';
import { SHOTS_DIR, environmentForSuite, until } from './harness.mjs';
import { openFromHome, signedInUserId } from './screens.mjs';

const ACCOUNT = '/client-portal';
const SIZES = [
  { width: 360, height: 600 },
  { width: 330, height: 520 },
];
const LONG_WORD = 'Unbroken'.repeat(30);
const LONG_BRAND = 'Northern Lights Secure Networking Cooperative';

// Elements under `root` that stick out of root's box or whose own text is cut off without an
// ellipsis; the page itself must not scroll sideways.
function overflows(page, root) {
  return page.evaluate((selector) => {
    const found = [];
    if (document.documentElement.scrollWidth > window.innerWidth + 1) found.push(`page ${document.documentElement.scrollWidth}px wide`);
    for (const box of document.querySelectorAll(selector)) {
      const edge = box.getBoundingClientRect();
      for (const el of [box, ...box.querySelectorAll('*')]) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const name = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
        if (r.right > edge.right + 1 || r.left < edge.left - 1) found.push(`${name} leaves ${selector}`);
        const style = getComputedStyle(el);
        if (el.scrollWidth <= el.clientWidth + 1 || el.clientWidth === 0) continue;
        if (style.overflowX === 'auto' || style.overflowX === 'scroll') continue;
        if (style.overflowX === 'visible') found.push(`${name}: its text sticks out`);
        else if (style.textOverflow !== 'ellipsis') found.push(`${name} cut without an ellipsis`);
      }
    }
    return found;
  }, root);
}

async function overlap(page, a, b) {
  const [ra, rb] = await Promise.all([page.locator(a).boundingBox(), page.locator(b).boundingBox()]);
  if (!ra || !rb) return false;
  return ra.x < rb.x + rb.width && rb.x < ra.x + ra.width && ra.y < rb.y + rb.height && rb.y < ra.y + ra.height;
}

// after the toast's entry and the relayout of a resize have settled
const shot = async (page, name) => {
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(SHOTS_DIR, `layout-${name}.png`) });
};

describe('layout at narrow windows', () => {
  const env = environmentForSuite();
  before(() => mkdir(SHOTS_DIR, { recursive: true }));

  it('home: a long brand leaves the title bar status whole; the plan header shows the year', async () => {
    await env.panel.branding({ branding: { branding_customer_app_name: LONG_BRAND } });
    const { page } = await env.openApp(new FakeHost());
    await page.locator('.home').waitFor();
    await until(async () => /\d{4}$/.test(await page.getByTestId('plan-text').textContent()), { timeoutMs: 15000, what: 'the plan header' });
    await until(async () => (await page.locator('.title .brand').textContent()) === LONG_BRAND, { what: 'the brand' });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(page, `home-${size.width}`);
      const cut = await page.evaluate(() => {
        const isCut = (el) => el.scrollWidth > el.clientWidth;
        return {
          status: isCut(document.querySelector('.title .status')),
          plan: isCut(document.querySelector('[data-testid=plan-text]')),
        };
      });
      assert.deepEqual(cut, { status: false, plan: false }, `at ${size.width} px`);
      assert.deepEqual(await overflows(page, '.home'), [], `home at ${size.width} px`);
    }
  });

  it('a toast with a long unbroken server text stays in the window and off the status texts', async () => {
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/servers`, status: 500, body: { detail: LONG_WORD }, persistent: true });
    const { page } = await env.openApp(new FakeHost());
    await page.locator('.toast').getByText("Couldn't load regions").waitFor({ timeout: 15000 });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(page, `toast-${size.width}`);
      assert.deepEqual(await overflows(page, '.toast'), [], `toast at ${size.width} px`);
      assert.equal(await overlap(page, '.toast', '[data-testid=sub-text]'), false, `sub text covered at ${size.width} px`);
      assert.equal(await overlap(page, '.toast', '[data-testid=status-text]'), false, `status covered at ${size.width} px`);
    }
  });

  it('"Device not registered" leaves the sub text readable', async () => {
    const host = new FakeHost();
    const { page } = await env.openApp(host);
    await page.locator('.home').waitFor();
    await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { what: 'a region' });
    const status = () => page.getByTestId('status-text').textContent();
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await status()) === 'Connected', { timeoutMs: 15000, what: 'connected' });
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await status()) === 'Disconnected', { timeoutMs: 15000, what: 'disconnected' });
    const token = host.store.get('zvk.token');
    const slot = Number(host.store.get('zvk.slotId'));
    const other = { authorization: `Bearer ${token}`, 'x-device-id': 'another-installation-0000' };
    await env.panel.api('POST', `${ACCOUNT}/devices/${slot}/release`, {}, other);
    await env.panel.api('GET', `${ACCOUNT}/devices/${slot}/config/1`, undefined, other);
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/devices`, status: 503, body: { detail: 'busy' } });
    await page.getByTestId('connect-toggle').click();
    await page.locator('.toast').getByText('Device not registered').waitFor({ timeout: 15000 });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(page, `device-toast-${size.width}`);
      assert.deepEqual(await overflows(page, '.toast'), [], `toast at ${size.width} px`);
      assert.equal(await overlap(page, '.toast', '[data-testid=sub-text]'), false, `sub text covered at ${size.width} px`);
      assert.equal(await overlap(page, '.region-pill', '.pill-toggle'), false, `region and switch at ${size.width} px`);
    }
  });

  it('plans and the top-up dialog with long unbroken server texts', async () => {
    const plan = {
      id: 'pro',
      tier: 'pro',
      name: `Pro${LONG_WORD}`,
      max_devices: 5,
      price_monthly_usd: 9.99,
      pricing_tiers: [{ days: 30, price_usd: 9.99, label: '1 month' }],
      description: LONG_WORD,
      features: [LONG_WORD],
    };
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/subscription/plans`, status: 200, body: [plan], persistent: true });
    const host = new FakeHost();
    const { page } = await env.openApp(host);
    await signedInUserId(host);
    await openFromHome(page, 'plans');
    await page.locator('.card').first().waitFor({ timeout: 15000 });
    await until(async () => !(await page.getByRole('button', { name: 'Add funds', exact: true }).isDisabled()), { timeoutMs: 15000, what: 'billing' });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(page, `plans-${size.width}`);
      assert.deepEqual(await overflows(page, '.card'), [], `plan card at ${size.width} px`);
    }
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    await page.getByRole('dialog', { name: 'Add funds' }).waitFor();
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/payments/create-invoice`, status: 502, body: { detail: LONG_WORD } });
    await page.getByRole('button', { name: 'Continue to payment' }).click();
    await page.locator('.dialog .status').waitFor();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(page, `topup-${size.width}`);
      assert.deepEqual(await overflows(page, '.dialog'), [], `top-up dialog at ${size.width} px`);
    }
  });
});
