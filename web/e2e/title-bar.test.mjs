import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { environmentForSuite } from './harness.mjs';

// The title bar at the window's least width: every status text and the brand fit whole.
describe('title bar', () => {
  const env = environmentForSuite();

  it('fits its status and brand at the least window width', async () => {
    const { page } = await env.openApp();
    await page.locator('.home').waitFor();
    // The fixed status words and a region name of usual length (a long one may end in "…").
    const statuses = ['Offline', 'Working…', 'Connecting…', 'Disconnecting…', 'Connected · Frankfurt'];
    for (const width of [330, 360]) {
      await page.setViewportSize({ width, height: 600 });
      for (const status of statuses) {
        const cut = await page.evaluate((text) => {
          const statusEl = document.querySelector('.title .status');
          const brandEl = document.querySelector('.title .brand');
          statusEl.textContent = text;
          brandEl.textContent = 'Tessaline';
          const isCut = (el) => el.scrollWidth > el.clientWidth;
          return { status: isCut(statusEl), brand: isCut(brandEl) };
        }, status);
        assert.deepEqual(cut, { status: false, brand: false }, `${status} at ${width} px`);
      }
    }
  });

  it('a long region name never pushes the window\'s buttons out; the status gives way', async () => {
    const { page } = await env.openApp();
    await page.locator('.home').waitFor();
    for (const width of [330, 360]) {
      await page.setViewportSize({ width, height: 600 });
      const shown = await page.evaluate(() => {
        document.querySelector('.title .status').textContent = 'Connected · Frankfurt am Main, Germany';
        document.querySelector('.title .brand').textContent = 'Tessaline';
        const right = Math.max(...[...document.querySelectorAll('.title .wbtn')].map((b) => b.getBoundingClientRect().right));
        const brand = document.querySelector('.title .brand');
        const status = document.querySelector('.title .status');
        return { right, brandCut: brand.scrollWidth > brand.clientWidth, statusCut: status.scrollWidth > status.clientWidth };
      });
      assert.ok(shown.right <= width, `the buttons end at ${shown.right} px in a ${width} px window`);
      assert.deepEqual({ brandCut: shown.brandCut, statusCut: shown.statusCut }, { brandCut: false, statusCut: true }, `at ${width} px`);
    }
  });
});
