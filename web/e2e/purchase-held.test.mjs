import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { environmentForSuite, until } from './harness.mjs';
import { openFromHome } from './screens.mjs';
import { PLANS, planListing } from '../../tests/panel/lib/catalog.mjs';
import { ACCOUNT, BEING_CHECKED, BUY, NEVER_ANSWERED, PAGE_LIMIT_MS, UNCONFIRMED, purchaseWalks } from './purchaseWalks.mjs';

// While a balance purchase's outcome is unknown nothing else is bought: the panel may still carry
// it out, and how it treats a plan bought over another is not known.
describe('purchases held back by a payment being checked', () => {
  const env = environmentForSuite();
  const { balanceAndExpiry, plansWithBalance, payWithoutAnswer, buyLabel, sentIds, carryOut } = purchaseWalks(env);
  const DAY = 86_400_000;
  const held = (what) =>
    `A payment for ${what} is being checked. Check it before buying another plan: checking sends the same payment again.`;
  const REFRESH_ENDS = ' If it has already gone through, “Refresh account” ends the check without sending it.';

  // A purchase button as the user meets it: its label, whether it can be pressed, and the text it
  // names as the reason when it cannot.
  async function button(card) {
    return card.locator('.buy').evaluate((b) => {
      const described = b.getAttribute('aria-describedby');
      return {
        label: b.textContent.trim(),
        disabled: b.disabled,
        why: described ? document.getElementById(described)?.textContent.replace(/\s+/g, ' ').trim() ?? 'missing' : null,
      };
    });
  }

  const checkAgain = (page) => page.getByRole('button', { name: 'Check again', exact: true });

  // The held card's button, pressed as a user would try to; nothing may be sent.
  async function pressHeld(page, card) {
    await card.locator('.buy').click({ force: true });
    await page.waitForTimeout(300);
  }

  // Opens the kept purchase's dialog from the line and sends it again: answered now.
  async function checkFromLine(page, confirm, { plan, period, done = 'Payment confirmed. Your plan has been activated.' }) {
    await checkAgain(page).click();
    assert.equal((await confirm.getByRole('alert').textContent()).trim(), UNCONFIRMED);
    const rows = (await confirm.locator('.line').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
    assert.deepEqual(rows.slice(0, 2), [`Plan${plan}`, `Period${period}`]);
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await page.getByText(done).waitFor();
    await confirm.waitFor({ state: 'detached' });
    // the answer is followed by a read of the account, which holds every button until it ends
    await until(async () => !(await page.getByRole('button', { name: 'Refresh account' }).isDisabled()), { what: 'the read after the answer' });
  }

  for (const other of ['Pro', 'Pro after a restart of the page', 'three months of Basic']) {
    it(`${other} cannot be bought while a month of Basic is being checked; each purchase seen confirmed is charged once`, async () => {
      const { page, userId, errors, basic, pro, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      const sentAt = await payWithoutAnswer(page);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      if (other.endsWith('restart of the page')) {
        await page.reload();
        await openFromHome(page, 'plans');
      }
      const [card, price, days] = other.startsWith('Pro') ? [pro, 9.99, 30] : [basic, 13.49, 90];
      assert.equal(await buyLabel(basic), BEING_CHECKED);
      if (card === basic) await basic.getByRole('button', { name: '3 months' }).click();

      const line = held('Basic (1 month)') + REFRESH_ENDS;
      assert.deepEqual(await button(card), { label: `Pay $${price} from balance`, disabled: true, why: line });
      await pressHeld(page, card);
      assert.equal(await confirm.count(), 0);
      assert.equal((await sentIds()).length, 1, `nothing is sent for ${other}`);

      // the line's Check again sends Basic's month again, whatever period its card now shows
      await checkFromLine(page, confirm, { plan: 'Basic', period: '1 month' });
      const now = card === pro ? 'Pay' : 'Extend for';
      assert.deepEqual(await button(card), { label: `${now} $${price} from balance`, disabled: false, why: null });
      assert.equal(await checkAgain(page).count(), 0);
      await card.locator('.buy').click();
      await confirm.getByRole('button', { name: /^Pay / }).click();
      await confirm.waitFor({ state: 'detached' });
      await page.getByText(`Payment confirmed. Your plan has been ${card === pro ? 'activated' : 'extended'}.`).waitFor();

      // the first sending is carried out as well, after both purchases
      assert.equal(await carryOut(), 1, 'all bought before the panel carried out the first sending');
      const after = await balanceAndExpiry(userId);
      assert.equal(after.balance, 2000 - 499 - Math.round(price * 100), 'charged once for each purchase seen confirmed');
      assert.equal(after.tier, card === pro ? 'pro' : 'basic', 'the plan bought last is the plan');
      const added = (after.expiry - sentAt) / DAY;
      const expected = card === pro ? days : 30 + days;
      assert.ok(Math.abs(added - expected) < 1, `${added} days added`);
      const ids = await sentIds();
      assert.deepEqual(ids, [ids[0], ids[0], ids[2]]);
      assert.notEqual(ids[2], ids[0]);
      assert.deepEqual(errors, []);
    });
  }

  // The catalogue without the kept purchase's plan, or without its period.
  const catalogue = {
    'the plan': PLANS.filter((p) => p.tier !== 'basic'),
    'its period': PLANS.map((p) => (p.tier === 'basic' ? { ...p, pricing_tiers: p.pricing_tiers.filter((t) => t.days !== 30) } : p)),
  };
  for (const [gone, plans] of Object.entries(catalogue)) {
    it(`with ${gone} gone from the catalogue, the line still sends the kept purchase again as itself`, async () => {
      const { page, userId, errors, basic, pro, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      await payWithoutAnswer(page, NEVER_ANSWERED);
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      const listing = plans.map((p, i) => planListing(p, i, plans.length));
      await env.panel.script({ method: 'GET', path: `${ACCOUNT}/subscription/plans`, status: 200, body: listing, persistent: true });
      await page.getByRole('button', { name: 'Refresh' }).click();

      if (gone === 'the plan') await basic.waitFor({ state: 'detached' });
      else await basic.getByText('/ 3 months').waitFor();
      const line = held('Basic (1 month)') + REFRESH_ENDS;
      const cards = gone === 'the plan' ? [pro] : [pro, basic];
      for (const card of cards) assert.deepEqual({ ...(await button(card)), label: '' }, { label: '', disabled: true, why: line });
      await pressHeld(page, pro);
      assert.equal((await sentIds()).length, 1);

      await checkFromLine(page, confirm, { plan: 'Basic', period: '1 month' });
      const ids = await sentIds();
      assert.deepEqual(ids, [ids[0], ids[0]], 'sent again as the same payment');
      for (const card of cards) assert.equal((await button(card)).disabled, false);
      assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 499);
      assert.deepEqual(errors, []);
    });
  }

  // Where the keyboard is once the line's "Check again" has been answered and the line has gone.
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return 'the page';
      return `${el.closest('[aria-label]')?.getAttribute('aria-label') ?? ''}: ${el.textContent.replace(/\s+/g, ' ').trim()}`;
    });
  // Which "Check again" is pressed, how the panel answers, where the keyboard is then: the card's
  // button once it can take it, else the heading while the screen reads the account.
  const walks = [
    { from: 'the line', answer: 'confirmed', reply: null, after: ': Billing & Plan' },
    // a refused resend does not end it at once: the screen's own read after the call limit does, with
    // the keyboard still on the line's button (the screen is reading then, so the heading takes it)
    { from: 'the line', answer: 'refused', reply: { status: 400, body: { detail: 'Plan not available' } }, after: ': Billing & Plan' },
    { from: 'the card', answer: 'confirmed', reply: null, after: ': Billing & Plan' },
  ];
  for (const { from, answer, reply, after } of walks) {
    it(`with the keyboard only, ${from}'s Check again ${answer} leaves the focus on the screen, not the page`, async () => {
      const { page, errors, basic, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      await payWithoutAnswer(page, NEVER_ANSWERED);
      await confirm.getByRole('button', { name: 'Cancel' }).focus();
      await page.keyboard.press('Enter');
      await confirm.waitFor({ state: 'detached' });
      if (reply) await env.panel.script({ method: 'POST', path: BUY, ...reply });
      await (from === 'the line' ? checkAgain(page) : basic.getByRole('button', { name: BEING_CHECKED })).focus();
      await page.keyboard.press('Enter');
      await confirm.getByRole('button', { name: /^Pay / }).focus();
      await page.keyboard.press('Enter');
      if (reply) {
        await confirm.getByRole('alert').getByText('Plan not available').waitFor();
        await confirm.getByRole('button', { name: 'Cancel' }).focus();
        await page.keyboard.press('Enter');
        await confirm.waitFor({ state: 'detached' });
        assert.equal(await focused(page), ': Check again', 'the line that opened it');
        await page.clock.fastForward(PAGE_LIMIT_MS + 2000);
        await until(async () => (await checkAgain(page).count()) === 0, { what: 'the read after the limit' });
      }
      await confirm.waitFor({ state: 'detached' });
      assert.equal(await checkAgain(page).count(), 0);
      await until(async () => !(await page.getByRole('button', { name: 'Refresh' }).isDisabled()), { what: 'the read' });
      await until(async () => (await focused(page)) === after, { what: `the focus on ${after}, not ${await focused(page)}` });
      assert.deepEqual(errors, []);
    });
  }

  it('a read shaped like an automatic renewal does not end a kept extension', async () => {
    const { page, host, userId, errors, basic, pro, confirm } = await plansWithBalance(2000, { tier: 'basic', days: 10 });
    await basic.getByRole('button', { name: 'Extend for $4.99 from balance' }).click();
    await payWithoutAnswer(page, NEVER_ANSWERED);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    // switching renewal on stays possible
    await page.getByRole('switch', { name: 'Automatic renewal: 1 month' }).click();
    await page.getByText('Balance auto-renewal is on. Your balance will be charged only when renewal is due.').waitFor();

    // the panel renews the month at expiry: the expiry a month on, the balance down by its price
    await env.panel.control('PATCH', `/accounts/${userId}`, { days: 40, balance_minor: 2000 - 499 });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByText(/\$15\.01/).first().waitFor();
    await until(async () => !(await page.getByRole('button', { name: 'Refresh' }).isDisabled()), { what: 'the read' });
    assert.equal(await page.getByText(/^Payment confirmed\./).count(), 0);
    assert.equal(await buyLabel(basic), BEING_CHECKED);
    assert.deepEqual({ ...(await button(pro)), label: '' }, { label: '', disabled: true, why: held('Basic (1 month)') });
    assert.equal(JSON.parse(host.store.get(`zvk.pendingBalancePurchase.${userId}`)).purchases.length, 1);

    // it ends by an answer: sent again as itself
    await checkFromLine(page, confirm, { plan: 'Basic', period: '1 month', done: 'Payment confirmed. Your plan has been extended.' });
    const ids = await sentIds();
    assert.deepEqual(ids, [ids[0], ids[0]]);
    assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 499 - 499);
    assert.equal((await button(pro)).disabled, false);
    assert.deepEqual(errors, []);
  });
});
