import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { environmentForSuite, until } from './harness.mjs';
import { openFromHome } from './screens.mjs';
import { PLANS, planListing } from '../../tests/panel/lib/catalog.mjs';
import { ACCOUNT, BEING_CHECKED, BUY, NEVER_ANSWERED, PAGE_LIMIT_MS, purchaseWalks } from './purchaseWalks.mjs';

// A payment kept because its outcome is unknown, sent again: what the panel's answer to the
// repeat tells, at which price it goes, and how the screen around it behaves.
describe('a kept payment sent again', () => {
  const env = environmentForSuite();
  const { balanceAndExpiry, plansWithBalance, payWithoutAnswer, buyLabel, sentIds, carryOut } = purchaseWalks(env);
  const STILL_WORKING = 'The panel is still working on this payment. Check again in a moment: it is sent again as the same payment.';
  const refusedAgain = (text) =>
    `The panel answered “${text}”. An earlier sending of this payment may still go through, so it stays being checked until your account shows it did not.`;
  const checkAgain = (page) => page.getByRole('button', { name: 'Check again', exact: true });
  const refresh = (page) => page.getByRole('button', { name: 'Refresh account', exact: true });
  const alertText = async (confirm) => (await confirm.getByRole('alert').textContent()).trim();
  const keptRecord = (host, userId) => JSON.parse(host.store.get(`zvk.pendingBalancePurchase.${userId}`) ?? '{"purchases":[]}').purchases;

  // A refresh of the account pressed and finished.
  async function refreshed(page) {
    await refresh(page).click();
    await until(async () => !(await refresh(page).isDisabled()), { what: 'the read' });
  }

  // Sends the kept payment again from the line and waits for the dialog's answer line.
  async function sendAgain(page, confirm, said) {
    await checkAgain(page).click();
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await until(async () => (await confirm.getByRole('alert').count()) && (await alertText(confirm)) === said, {
      what: `the dialog to say ${said}`,
    });
  }

  // Nothing else can be bought: Pro is held, Basic's card opens the same payment.
  async function othersHeld(page, basic, pro, confirm) {
    assert.equal(await buyLabel(basic), BEING_CHECKED);
    assert.equal(await pro.locator('.buy').isDisabled(), true, 'Pro is held');
    await pro.locator('.buy').click({ force: true });
    await page.waitForTimeout(300);
    assert.equal(await confirm.count(), 0);
  }

  const answers = [
    { name: '409 "still being processed"', reply: { status: 409, body: { detail: 'A payment with this request_id is still being processed' } }, said: STILL_WORKING },
    { name: '402 "Insufficient balance" (the balance checked before the id)', reply: { status: 402, body: { detail: 'Insufficient balance' } }, said: refusedAgain('Insufficient balance') },
    { name: '404 "Unknown plan"', reply: { status: 404, body: { detail: 'Unknown plan' } }, said: refusedAgain('Unknown plan') },
    { name: '422 "Invalid subscription duration"', reply: { status: 422, body: { detail: 'Invalid subscription duration' } }, said: refusedAgain('Invalid subscription duration') },
    { name: '500', reply: { status: 500, body: { detail: 'Internal Server Error' } }, said: 'Internal Server Error' },
  ];
  for (const { name, reply, said } of answers) {
    it(`answered ${name} while the panel still carries out the first sending: kept, nothing else bought, charged once`, async () => {
      const { page, userId, errors, basic, pro, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      await payWithoutAnswer(page); // carried out when the walk lets it
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      await env.panel.script({ method: 'POST', path: BUY, ...reply });
      await sendAgain(page, confirm, said);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      await othersHeld(page, basic, pro, confirm);
      assert.equal((await sentIds()).length, 2);

      // the first sending lands; a read ends the payment as carried out (the user's, unless the
      // screen's own read after a refusal came first)
      assert.equal(await carryOut(), 1, 'the first sending still held until now');
      if (await checkAgain(page).count()) await refreshed(page);
      await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();
      assert.equal(await checkAgain(page).count(), 0);
      await until(async () => !(await pro.locator('.buy').isDisabled()), { what: 'Pro free once the read has ended' });
      const ids = await sentIds();
      assert.deepEqual(ids, [ids[0], ids[0]], 'neither Pro nor a second Basic was sent');
      const after = await balanceAndExpiry(userId);
      assert.deepEqual([after.balance, after.tier], [1501, 'basic']);
      assert.deepEqual(errors, []);
    });
  }

  // The first sending lost before the panel; the repeat answered with a refusal or not.
  const repeats = [
    { status: 402, detail: 'Insufficient balance', ends: true },
    { status: 404, detail: 'Unknown plan', ends: true },
    { status: 422, detail: 'Invalid subscription duration', ends: true },
    { status: 409, detail: 'A payment with this request_id is still being processed', ends: false },
    { status: 500, detail: 'Internal Server Error', ends: false },
  ];
  for (const { status, detail, ends } of repeats) {
    it(`lost, then answered ${status}: ${ends ? 'ends with the panel\'s text only by a read after the call limit' : 'stays being checked'}`, async () => {
      const { page, host, userId, errors, basic, pro, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      await payWithoutAnswer(page, NEVER_ANSWERED);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      await env.panel.script({ method: 'POST', path: BUY, status, body: { detail } });
      const said = status === 409 ? STILL_WORKING : status === 500 ? detail : refusedAgain(detail);
      await sendAgain(page, confirm, said);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      if (ends) {
        const line = await page.locator('#kept-purchase-line').textContent();
        assert.ok(line.includes(`the panel answered “${detail}”`), line);
      }

      // a read at once proves nothing: the first sending may still land
      await refreshed(page);
      await othersHeld(page, basic, pro, confirm);
      assert.equal(keptRecord(host, userId).length, 1);

      // past the limit the screen reads the account itself
      await page.clock.fastForward(PAGE_LIMIT_MS + 2000);
      if (ends) {
        await page.getByText(`The payment was not made: the panel answered “${detail}”.`).waitFor();
        assert.equal(await checkAgain(page).count(), 0);
        assert.equal(await buyLabel(basic), 'Pay $4.99 from balance');
        assert.equal(await pro.locator('.buy').isDisabled(), false);
        assert.deepEqual(keptRecord(host, userId), []);
      } else {
        await refreshed(page);
        await othersHeld(page, basic, pro, confirm);
        assert.equal(keptRecord(host, userId).length, 1);
      }
      const ids = await sentIds();
      assert.deepEqual(ids, [ids[0], ids[0]]);
      assert.equal((await balanceAndExpiry(userId)).balance, 2000);
      assert.deepEqual(errors, []);
    });
  }

  it('refused when sent again, then the page restarted: the refusal is kept and ends by a read after the limit', async () => {
    const { page, host, userId, errors, basic, confirm } = await plansWithBalance(2000);
    await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
    await payWithoutAnswer(page, NEVER_ANSWERED);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await env.panel.script({ method: 'POST', path: BUY, status: 404, body: { detail: 'Unknown plan' } });
    await sendAgain(page, confirm, refusedAgain('Unknown plan'));
    await page.reload();
    await openFromHome(page, 'plans');
    assert.equal(await buyLabel(basic), BEING_CHECKED);
    assert.ok((await page.locator('#kept-purchase-line').textContent()).includes('the panel answered “Unknown plan”'));
    await page.clock.fastForward(PAGE_LIMIT_MS + 2000);
    await page.getByText('The payment was not made: the panel answered “Unknown plan”.').waitFor();
    assert.deepEqual(keptRecord(host, userId), []);
    assert.equal((await sentIds()).length, 2);
    assert.deepEqual(errors, []);
  });

  // What the dialog says of the amount, and what is charged, after the provider changed the price.
  const rows = async (confirm) => (await confirm.locator('.line').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
  const charge = async (confirm) => (await confirm.locator('.charge').textContent()).replace(/\s+/g, ' ').trim();
  const changed = async (confirm) => ((await confirm.locator('.changed').count()) ? (await confirm.locator('.changed').textContent()).trim() : '');

  it('after a price rise the dialog shows and charges today\'s price, and says it changed', async () => {
    const { page, userId, errors, basic, confirm } = await plansWithBalance(2000);
    await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
    await payWithoutAnswer(page, NEVER_ANSWERED);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await env.panel.control('PUT', '/prices', { tier: 'basic', days: 30, price_usd: 7.99 });
    await refreshed(page);
    await basic.getByText('$7.99').waitFor();
    await checkAgain(page).click();
    assert.deepEqual(await rows(confirm), ['PlanBasic', 'Period1 month', 'Amount$7.99']);
    assert.equal(await changed(confirm), 'The price has changed from $4.99 to $7.99');
    assert.equal(await charge(confirm), 'US$7.99 will be deducted from your account balance.');
    await confirm.getByRole('button', { name: 'Pay $7.99', exact: true }).click();
    await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();
    assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 799);
    assert.deepEqual(errors, []);
  });

  it('after a price drop the resend is recorded at today\'s price, so a read still recognises it carried out', async () => {
    const { page, host, userId, errors, basic, pro, confirm } = await plansWithBalance(2000);
    await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
    await payWithoutAnswer(page, NEVER_ANSWERED);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await env.panel.control('PUT', '/prices', { tier: 'basic', days: 30, price_usd: 3.99 });
    await refreshed(page);
    await basic.getByText('$3.99').waitFor();
    await checkAgain(page).click();
    assert.deepEqual((await rows(confirm))[2], 'Amount$3.99');
    assert.equal(await changed(confirm), 'The price has changed from $4.99 to $3.99');
    // carried out, its answer later than the page waits
    await payWithoutAnswer(page);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(keptRecord(host, userId)[0].priceUsd, 3.99);
    assert.equal(await carryOut(), 1);
    await refreshed(page);
    await until(async () => (await page.getByText('Payment confirmed. Your plan has been activated.').count()) > 0, {
      what: 'the read to show the payment carried out',
    });
    assert.equal(await pro.locator('.buy').isDisabled(), false);
    assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 399);
    assert.equal((await sentIds()).length, 2);
    assert.deepEqual(errors, []);
  });

  const catalogue = {
    'the plan': PLANS.filter((p) => p.tier !== 'basic'),
    'its period': PLANS.map((p) => (p.tier === 'basic' ? { ...p, pricing_tiers: p.pricing_tiers.filter((t) => t.days !== 30) } : p)),
  };
  for (const [gone, plans] of Object.entries(catalogue)) {
    it(`with ${gone} gone from the catalogue, the dialog says the panel charges its current price`, async () => {
      const { page, userId, errors, basic, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      await payWithoutAnswer(page, NEVER_ANSWERED);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      const listing = plans.map((p, i) => planListing(p, i, plans.length));
      await env.panel.script({ method: 'GET', path: `${ACCOUNT}/subscription/plans`, status: 200, body: listing, persistent: true });
      await refreshed(page);
      await checkAgain(page).click();
      assert.deepEqual(await rows(confirm), ['PlanBasic', 'Period1 month', 'AmountCurrent price']);
      assert.equal(await changed(confirm), '');
      assert.equal(
        await charge(confirm),
        'The catalogue no longer lists this plan and period: the panel charges its current price from your account balance.',
      );
      await confirm.getByRole('button', { name: 'Pay the current price', exact: true }).click();
      await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();
      assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 499);
      assert.deepEqual(errors, []);
    });
  }
});

describe('the screen around a kept payment', () => {
  const env = environmentForSuite();
  const { balanceAndExpiry, plansWithBalance, payWithoutAnswer, buyLabel } = purchaseWalks(env);
  const refresh = (page) => page.getByRole('button', { name: 'Refresh account', exact: true });

  for (const [width, height] of [
    [330, 520],
    [360, 600],
  ]) {
    it(`tabbing backwards at ${width}×${height} never leaves the focused control under the line`, async () => {
      const { page, errors, basic, confirm } = await plansWithBalance(2000);
      await page.setViewportSize({ width, height });
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      await payWithoutAnswer(page, NEVER_ANSWERED);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      await buyLabel(basic);
      await refresh(page).focus();
      const stops = [];
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Shift+Tab');
        const stop = await page.evaluate(() => {
          const el = document.activeElement;
          const line = document.querySelector('.kept');
          if (!el || !line || !el.closest('.body')) return null;
          if (line.contains(el)) return { name: 'the line', covered: 0 };
          const [a, b] = [el.getBoundingClientRect(), line.getBoundingClientRect()];
          const name = `${el.closest('[aria-label]')?.getAttribute('aria-label') ?? ''}: ${el.textContent.replace(/\s+/g, ' ').trim()}`;
          return { name, covered: Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top)) };
        });
        if (!stop) break;
        stops.push(stop);
      }
      assert.ok(stops.length >= 8, `${stops.length} stops`);
      assert.deepEqual(stops.filter((s) => s.covered > 0), [], 'no control under the line');
      assert.deepEqual(errors, []);
    });
  }

  it('after an automatic renewal, switching renewal off does not report the kept extension as confirmed', async () => {
    const { page, host, userId, errors, basic, confirm } = await plansWithBalance(2000, { tier: 'basic', days: 10 });
    await basic.getByRole('button', { name: 'Extend for $4.99 from balance' }).click();
    await payWithoutAnswer(page, NEVER_ANSWERED);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    const renewal = page.getByRole('switch', { name: 'Automatic renewal: 1 month' });
    await renewal.click();
    await page.getByText('Balance auto-renewal is on. Your balance will be charged only when renewal is due.').waitFor();
    // the panel renews the month at expiry
    await env.panel.control('PATCH', `/accounts/${userId}`, { days: 40, balance_minor: 2000 - 499 });
    await refresh(page).click();
    await page.getByText(/\$15\.01/).first().waitFor();
    await until(async () => !(await refresh(page).isDisabled()), { what: 'the read' });
    await renewal.click();
    await page.getByText('Balance auto-renewal is off.', { exact: true }).waitFor();
    await until(async () => !(await refresh(page).isDisabled()), { what: 'the read after the switch' });
    assert.equal(await page.getByText(/^Payment confirmed\./).count(), 0);
    assert.equal(await buyLabel(basic), BEING_CHECKED);
    assert.equal(JSON.parse(host.store.get(`zvk.pendingBalancePurchase.${userId}`)).purchases.length, 1);

    // nor after a restart, with renewal off
    await page.reload();
    await openFromHome(page, 'plans');
    assert.equal(await buyLabel(basic), BEING_CHECKED);
    assert.equal(await page.getByText(/^Payment confirmed\./).count(), 0);
    assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 499);
    assert.deepEqual(errors, []);
  });
});
