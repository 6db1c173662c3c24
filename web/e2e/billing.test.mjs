import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';
import { openFromHome, signedInUserId } from './screens.mjs';
import { ACCOUNT, BEING_CHECKED, BUY, PAGE_LIMIT_MS, UNCONFIRMED, purchaseWalks } from './purchaseWalks.mjs';

describe('plans and top-up', () => {
  const env = environmentForSuite();
  const { signedIn, balanceAndExpiry, plansWithBalance, payWithoutAnswer, buyLabel, carryOut } = purchaseWalks(env);

  const format = (page, amount, currency) =>
    page.evaluate(
      ([a, c]) => new Intl.NumberFormat(undefined, { style: 'currency', currency: c, maximumFractionDigits: 2 }).format(a),
      [amount, currency],
    );

  it('plans: saved catalogue first, display currency, shortfall, a retried purchase with one request id', async () => {
    const { page, host, userId, errors, offMachineRequests } = await signedIn();
    const key = `zvk.planCatalog.windows.v1.${encodeURIComponent(env.panel.origin)}.${encodeURIComponent(userId)}`;
    const saved = [{ id: 'pro', name: 'Saved Pro', price: '$10', per: 'per month', features: [], popular: true, priceMonthlyUsd: 9.99, pricingTiers: [{ days: 30, priceUsd: 9.99, label: '1 month' }] }];
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, JSON.stringify({ savedAt: Date.now(), plans: saved })]);
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/subscription/plans`, delayMs: 2500, passThrough: true });
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/payments/display-rates`, status: 200, body: { base: 'USD', rates: { EUR: 0.5 } }, persistent: true });

    await openFromHome(page, 'plans');
    const savedCard = page.getByRole('region', { name: 'Saved Pro' });
    await savedCard.waitFor();
    assert.equal(await savedCard.getByRole('button', { name: 'Checking current prices…' }).isDisabled(), true);

    const pro = page.getByRole('region', { name: 'Pro', exact: true });
    await pro.getByRole('button', { name: 'Add funds to continue' }).waitFor({ timeout: 15000 });
    assert.equal(await savedCard.count(), 0);

    await page.getByRole('combobox', { name: 'Display currency' }).selectOption('EUR');
    assert.match(await pro.textContent(), new RegExp((await format(page, 9.99 * 0.5, 'EUR')).replace(/[.$]/g, '\\$&')));
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaline.displayCurrency')), 'EUR');
    await page.getByRole('combobox', { name: 'Display currency' }).selectOption('USD');

    // no balance: the shortfall opens the top-up dialog with that amount
    await pro.getByRole('button', { name: 'Add funds to continue' }).click();
    await page.getByText(`Your balance is ${await format(page, 9.99, 'USD')} short. Add funds to continue.`).first().waitFor();
    const topup = page.getByRole('dialog', { name: 'Add funds' });
    await topup.getByText('Plan shortfall: $9.99 USD. Buy the plan after adding funds.').waitFor();
    assert.equal(await topup.getByRole('textbox', { name: 'Amount in USD' }).inputValue(), '9.99');
    await topup.getByRole('button', { name: 'Close' }).click();

    await env.panel.control('PATCH', `/accounts/${userId}`, { balance_minor: 5000 });
    await page.getByRole('button', { name: 'Refresh' }).click();
    const pay = pro.getByRole('button', { name: `Pay ${await format(page, 9.99, 'USD')} from balance` });
    await pay.click();
    const confirm = page.getByRole('dialog', { name: 'Confirm payment' });
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/payments/balance/purchase`, status: 503, body: { detail: 'try later' } });
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await confirm.getByRole('alert').waitFor();
    assert.equal((await confirm.getByRole('alert').textContent()).trim(), 'try later');
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();
    assert.equal(await confirm.count(), 0);
    const purchases = await env.panel.requests(`${ACCOUNT}/payments/balance/purchase`);
    assert.equal(purchases.length, 2);
    assert.equal(purchases[0].body.request_id, purchases[1].body.request_id, 'the retry repeats the request id');
    assert.deepEqual({ ...purchases[1].body, request_id: 'x' }, { plan_tier: 'pro', duration_days: 30, promo_code: null, request_id: 'x' });
    await pro.getByText('CURRENT').waitFor();
    await until(() => JSON.parse(host.store.get('zvk.sub') ?? '{}').tier === 'pro', { what: 'the cached subscription' });
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('money requests without an answer: a purchase is sent again only as itself, an invoice is never sent again', async () => {
    const { page, userId, errors } = await signedIn();
    await env.panel.control('PATCH', `/accounts/${userId}`, { balance_minor: 5000 });
    await openFromHome(page, 'plans');
    const pro = page.getByRole('region', { name: 'Pro', exact: true });
    await pro.getByRole('button', { name: /^Pay .* from balance$/ }).click();
    const confirm = page.getByRole('dialog', { name: 'Confirm payment' });
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/payments/balance/purchase`, raw: 'broken' });
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await confirm.getByRole('status').getByText('The panel did not answer. Sending the same payment again…').waitFor();
    assert.equal(await confirm.getByRole('alert').count(), 0, 'no failure is shown while checking');
    await page.getByText('Payment confirmed. Your plan has been activated.').waitFor({ timeout: 10000 });
    const purchases = await env.panel.requests(`${ACCOUNT}/payments/balance/purchase`);
    assert.equal(purchases.length, 2);
    assert.equal(purchases[1].body.request_id, purchases[0].body.request_id);

    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/payments/create-invoice`, raw: 'broken' });
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Add funds' });
    await dialog.getByRole('button', { name: 'Continue to payment' }).click();
    await dialog.getByText('The panel did not answer, so no checkout was opened. Nothing was charged; you can try again.').waitFor();
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await env.panel.requests(`${ACCOUNT}/payments/create-invoice`)).length, 1, 'the invoice request is not sent again');

    // with an earlier checkout still open, the one without an answer is still named as not opened
    await dialog.getByRole('button', { name: 'Continue to payment' }).click();
    const checkout = page.getByRole('dialog', { name: 'Your checkout' });
    await checkout.getByRole('button', { name: 'Change amount' }).click();
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/payments/create-invoice`, raw: 'broken' });
    await dialog.getByRole('button', { name: 'Continue to payment' }).click();
    await dialog.getByText('The panel did not answer, so no checkout was opened. Nothing was charged; you can try again.').waitFor();
    assert.equal(await dialog.getByText(/reopen checkout/).count(), 0);
    assert.deepEqual(errors, []);
  });

  for (const again of ['after Cancel', 'after a restart of the page', 'after a restart of the page that cannot read the profile']) {
    it(`a purchase without an answer bought again from the card ${again} is charged once`, async () => {
      const { page, host, userId, errors, basic, confirm } = await plansWithBalance(2000);
      await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
      const sentAt = await payWithoutAnswer(page);
      const unconfirmed = (await confirm.getByRole('alert').textContent()).trim();

      if (again === 'after Cancel') {
        await confirm.getByRole('button', { name: 'Cancel' }).click();
      } else {
        if (again.endsWith('cannot read the profile')) {
          // as after a sign-in whose profile read failed: nothing cached, the account known only by its token
          host.store.delete('zvk.user.v2');
          await env.panel.script({ method: 'GET', path: `${ACCOUNT}/auth/me`, status: 503, body: { detail: 'busy' }, persistent: true });
        }
        await page.reload();
        await openFromHome(page, 'plans');
      }
      const label = await buyLabel(basic);
      await basic.locator('.buy').click();
      await confirm.getByRole('button', { name: /^Pay / }).click();
      await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();

      // the first sending is carried out as well, after the purchase bought again
      assert.equal(await carryOut(), 1, 'bought again before the panel carried out the first sending');
      const after = await balanceAndExpiry(userId);
      assert.equal(after.balance, 2000 - 499, 'charged once');
      const added = after.expiry - sentAt;
      assert.ok(added > 29 * 86_400_000 && added < 31 * 86_400_000, `one period added (${added / 86_400_000} days)`);
      const ids = (await env.panel.requests(BUY)).map((r) => r.body.request_id);
      assert.equal(ids.length, 2);
      assert.equal(ids[1], ids[0], 'sent again as the same payment');
      assert.equal(label, BEING_CHECKED);
      assert.equal(unconfirmed, UNCONFIRMED);
      assert.deepEqual(JSON.parse(host.store.get(`zvk.pendingBalancePurchase.${userId}`)).purchases, []);
      await basic.getByText('CURRENT').waitFor();
      assert.equal(await buyLabel(basic), 'Extend for $4.99 from balance');
      assert.deepEqual(errors, []);
    });
  }

  it('a purchase without an answer sent again when the session has ended stays being checked, and is charged once', async () => {
    const { page, userId, errors, basic, confirm } = await plansWithBalance(2000);
    await basic.getByRole('button', { name: 'Pay $4.99 from balance' }).click();
    await payWithoutAnswer(page);

    // sent again, it meets the end of the session, which says nothing of the purchase
    await env.panel.script({ method: 'POST', path: BUY, status: 401, body: { detail: 'Not authenticated' } });
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await until(async () => (await env.panel.requests(BUY)).length === 2, { what: 'the purchase sent again' });
    await until(async () => !(await confirm.getByRole('button', { name: 'Cancel' }).isDisabled()), { what: 'the answer' });
    const said = (await confirm.getByRole('alert').textContent()).trim();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await until(async () => (await env.panel.requests(`${ACCOUNT}/auth/auto/resume`)).length === 1, { what: 'the session restored' });
    const label = await buyLabel(basic);
    await basic.locator('.buy').click();
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();

    assert.equal(await carryOut(), 1, 'bought again before the panel carried out the first sending');
    assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 499, 'charged once');
    const ids = (await env.panel.requests(BUY)).map((r) => r.body.request_id);
    assert.deepEqual(ids, [ids[0], ids[0], ids[0]]);
    assert.equal(label, BEING_CHECKED);
    assert.equal(said, UNCONFIRMED);
    assert.deepEqual(errors, []);
  });

  it('after a restart the card shows the period whose payment is being checked', async () => {
    const { page, userId, errors, basic, confirm } = await plansWithBalance(5000);
    await basic.getByRole('button', { name: '3 months' }).click();
    await basic.getByRole('button', { name: 'Pay $13.49 from balance' }).click();
    await payWithoutAnswer(page, { delayMs: PAGE_LIMIT_MS + 5000, drop: true });

    await page.reload();
    await openFromHome(page, 'plans');
    assert.equal(await buyLabel(basic), BEING_CHECKED);
    assert.equal(await basic.getByRole('button', { name: '3 months' }).getAttribute('aria-pressed'), 'true');
    await basic.locator('.buy').click();
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();
    const ids = (await env.panel.requests(BUY)).map((r) => r.body.request_id);
    assert.deepEqual(ids, [ids[0], ids[0]]);
    assert.equal((await balanceAndExpiry(userId)).balance, 5000 - 1349);
    assert.deepEqual(errors, []);
  });

  it('a refused purchase bought again gets a new request id; one answered 5xx is sent again as itself', async () => {
    const { page, userId, errors } = await signedIn();
    await env.panel.control('PATCH', `/accounts/${userId}`, { balance_minor: 2000 });
    await openFromHome(page, 'plans');
    const basic = page.getByRole('region', { name: 'Basic', exact: true });
    const confirm = page.getByRole('dialog', { name: 'Confirm payment' });
    // what the dialog says: the refusal in the panel's words; a proxy's 502 not as a payment not made
    const failures = [
      { reply: { status: 409, body: { detail: 'The account balance is not enabled' } }, label: 'Pay $4.99 from balance', said: 'The account balance is not enabled' },
      { reply: { status: 502, bodyText: '<html>Bad gateway</html>' }, label: BEING_CHECKED, said: UNCONFIRMED },
    ];
    const seen = [];
    for (const { reply } of failures) {
      await basic.locator('.buy').click();
      await env.panel.script({ method: 'POST', path: BUY, ...reply });
      await confirm.getByRole('button', { name: /^Pay / }).click();
      await confirm.getByRole('alert').waitFor();
      const said = (await confirm.getByRole('alert').textContent()).trim();
      await confirm.getByRole('button', { name: 'Cancel' }).click();
      seen.push({ label: await buyLabel(basic), said });
    }
    await basic.locator('.buy').click();
    await confirm.getByRole('button', { name: /^Pay / }).click();
    await page.getByText('Payment confirmed. Your plan has been activated.').waitFor();
    const ids = (await env.panel.requests(BUY)).map((r) => r.body.request_id);
    assert.equal(ids.length, 3);
    assert.notEqual(ids[1], ids[0], 'a refused purchase started again is a new one');
    assert.equal(ids[2], ids[1], 'one answered 502 is sent again as itself');
    assert.deepEqual(seen, failures.map(({ label, said }) => ({ label, said })));
    assert.equal((await balanceAndExpiry(userId)).balance, 2000 - 499);
    assert.deepEqual(errors, []);
  });

  it('keyboard only: the confirmation takes the focus, keeps it through a purchase without an answer and gives it back', async () => {
    const { page, userId, errors } = await signedIn();
    await page.clock.install();
    await env.panel.control('PATCH', `/accounts/${userId}`, { balance_minor: 2000 });
    await openFromHome(page, 'plans');
    const basic = page.getByRole('region', { name: 'Basic', exact: true });
    const confirm = page.getByRole('dialog', { name: 'Confirm payment' });
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        const where = active?.closest('[role=dialog]') ? 'dialog' : active?.closest('section[aria-label]')?.getAttribute('aria-label') ?? 'page';
        return `${where}: ${active?.getAttribute('aria-label') || active?.textContent?.trim() || active?.tagName}`;
      });
    await buyLabel(basic);
    await basic.locator('.buy').focus();
    await page.keyboard.press('Enter');
    await confirm.waitFor();
    const path = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      path.push(await focused());
    }
    assert.deepEqual(path, ['dialog: Close', 'dialog: Cancel', 'dialog: Pay $4.99']);

    await env.panel.script({ method: 'POST', path: BUY, delayMs: PAGE_LIMIT_MS + 5000, drop: true });
    await page.keyboard.press('Enter');
    await until(async () => (await env.panel.requests(BUY)).length === 1, { what: 'the purchase sent' });
    await page.clock.fastForward(PAGE_LIMIT_MS);
    await confirm.getByRole('alert').waitFor();
    assert.equal(await focused(), 'dialog: Pay $4.99', 'Pay has the focus again');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await confirm.waitFor({ state: 'detached' });
    assert.equal(await focused(), `Basic: ${BEING_CHECKED}`, 'the card has the focus again');
    await page.keyboard.press('Enter');
    await confirm.waitFor();
    assert.equal((await confirm.getByRole('alert').textContent()).trim(), UNCONFIRMED);
    assert.deepEqual(errors, []);
  });

  it('plans: a read slower than 9 s gives the time-out text', async () => {
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/payments/balance`, delayMs: 11000, passThrough: true });
    const { page } = await signedIn();
    await openFromHome(page, 'plans');
    await page.getByText('Billing connection timed out').waitFor({ timeout: 20000 });
    assert.equal(await page.getByRole('button', { name: 'Add funds', exact: true }).isDisabled(), true);
  });

  it('plans: a refused read is told in the panel\'s words or a plain sentence, never as the request', async () => {
    const { page, context } = await signedIn();
    const cases = [
      { path: '/subscription', reply: { status: 500, body: { detail: 'Billing database is down' } }, shown: 'Billing database is down' },
      { path: '/payments/balance', reply: { status: 502, bodyText: '<html>Bad gateway</html>' }, shown: 'The panel could not complete the request (error 502). Try again in a moment.' },
    ];
    for (const { path, reply, shown } of cases) {
      await env.panel.control('DELETE', '/scripts');
      await env.panel.script({ method: 'GET', path: `${ACCOUNT}${path}`, ...reply, persistent: true });
      await openFromHome(page, 'plans');
      const alert = page.locator('.line.error[role=alert]');
      await alert.waitFor({ timeout: 15000 });
      assert.equal((await alert.textContent()).trim(), shown);
      await page.getByRole('button', { name: 'Home' }).click();
    }
    // its polls must not reach the next test's panel
    await context.close();
  });

  it('plans: a session the panel ended is restored and the plans load', async () => {
    const { page, host, errors } = await signedIn();
    const token = host.store.get('zvk.token');
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/payments/balance`, status: 401, body: { detail: 'session expired' } });
    await openFromHome(page, 'plans');
    await page.getByRole('region', { name: 'Pro', exact: true }).waitFor({ timeout: 15000 });
    await until(async () => !(await page.getByRole('button', { name: 'Add funds', exact: true }).isDisabled()), { what: 'billing loaded' });
    assert.equal(await page.getByText(/session expired|401/i).count(), 0);
    assert.equal((await env.panel.requests(`${ACCOUNT}/auth/auto/resume`)).length, 1);
    assert.notEqual(host.store.get('zvk.token'), token);
    assert.deepEqual(errors, []);
  });

  it('top-up: the amount typed, pasted or chosen is the amount the panel is asked for', async () => {
    const { page, errors } = await signedIn();
    await openFromHome(page, 'plans');
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    let dialog = page.getByRole('dialog', { name: 'Add funds' });
    const field = dialog.getByRole('textbox', { name: 'Amount in USD' });
    const proceed = dialog.getByRole('button', { name: 'Continue to payment' });
    const limitsText = dialog.getByText('Enter an amount within these limits, with up to two decimal places.');

    for (const refused of ['12.345', '0', '1000.01']) {
      await field.fill('');
      await field.pressSequentially(refused);
      await limitsText.waitFor();
      assert.equal(await proceed.isDisabled(), true, `${refused} is refused`);
    }

    await field.fill('');
    await field.pressSequentially('20');
    assert.equal(await limitsText.count(), 0);
    await proceed.click();
    dialog = page.getByRole('dialog', { name: 'Your checkout' });
    await dialog.getByText('$20.00 USD').waitFor();
    let [created] = await env.panel.requests(`${ACCOUNT}/payments/create-invoice`);
    assert.equal(created.body.topup_amount_usd, 20);

    // "Change amount" brings the amount back; a pasted one replaces it
    await dialog.getByRole('button', { name: 'Change amount' }).click();
    dialog = page.getByRole('dialog', { name: 'Add funds' });
    assert.equal(await field.inputValue(), '20');
    await field.fill('7.5');
    await proceed.click();
    dialog = page.getByRole('dialog', { name: 'Your checkout' });
    await dialog.getByText('$7.50 USD').waitFor();
    created = (await env.panel.requests(`${ACCOUNT}/payments/create-invoice`))[1];
    assert.equal(created.body.topup_amount_usd, 7.5);

    // a quick button after typing
    await dialog.getByRole('button', { name: 'Change amount' }).click();
    dialog = page.getByRole('dialog', { name: 'Add funds' });
    await field.fill('33');
    await dialog.getByRole('button', { name: '$10', exact: true }).click();
    assert.equal(await field.inputValue(), '10');
    await proceed.click();
    await page.getByRole('dialog', { name: 'Your checkout' }).getByText('$10.00 USD').waitFor();
    created = (await env.panel.requests(`${ACCOUNT}/payments/create-invoice`))[2];
    assert.equal(created.body.topup_amount_usd, 10);
    assert.deepEqual(errors, []);
  });

  it('top-up: a decimal comma is the decimal point, other commas are refused, the wheel changes nothing', async () => {
    // a locale whose decimal mark is the comma
    const locale = 'de-DE';
    const host = new FakeHost();
    const { page, errors } = await env.openApp(host, { locale });
    await signedInUserId(host);
    await openFromHome(page, 'plans');
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    let dialog = page.getByRole('dialog', { name: 'Add funds' });
    const field = dialog.getByLabel('Amount in USD');
    const proceed = dialog.getByRole('button', { name: 'Continue to payment' });
    const limitsText = dialog.getByText('Enter an amount within these limits, with up to two decimal places.');

    for (const refused of ['12,500', '1,000', '1.000,50', '20,5,0']) {
      await field.fill('');
      await field.pressSequentially(refused);
      await limitsText.waitFor();
      assert.equal(await field.inputValue(), refused, `${locale}: the field keeps ${refused}`);
      assert.equal(await proceed.isDisabled(), true, `${locale}: ${refused} is refused`);
    }

    // the wheel over the focused field leaves the amount as typed
    await field.fill('');
    await field.pressSequentially('20,5');
    await field.hover();
    await page.mouse.wheel(0, -300);
    await page.mouse.wheel(0, 300);
    assert.equal(await field.inputValue(), '20,5');
    assert.equal(await limitsText.count(), 0);
    await proceed.click();
    dialog = page.getByRole('dialog', { name: 'Your checkout' });
    await dialog.getByText('$20.50 USD').waitFor();
    await dialog.getByRole('button', { name: 'Change amount' }).click();

    // pasted with two digits after the comma
    await field.fill('20,50');
    await proceed.click();
    await page.getByRole('dialog', { name: 'Your checkout' }).getByText('$20.50 USD', { exact: true }).waitFor();
    const created = await env.panel.requests(`${ACCOUNT}/payments/create-invoice`);
    assert.deepEqual(created.map((r) => r.body.topup_amount_usd), [20.5, 20.5], locale);
    assert.deepEqual(errors, []);
  });

  it('top-up: limits, a checkout in the browser, its return and the refusal of an http link', async () => {
    const { page, host, userId, errors, offMachineRequests } = await signedIn();
    const pendingKey = `zvk.pendingBalanceTopup.${userId}`;
    await openFromHome(page, 'plans');
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    let dialog = page.getByRole('dialog', { name: 'Add funds' });
    assert.equal(await dialog.getByRole('textbox', { name: 'Amount in USD' }).inputValue(), '5');
    assert.equal(await dialog.getByRole('button', { name: '$1', exact: true }).isDisabled(), true);
    assert.equal(await dialog.getByRole('button', { name: '$5', exact: true }).isDisabled(), false);

    await dialog.getByRole('button', { name: 'Continue to payment' }).click();
    // the new checkout is the dialog's active one
    dialog = page.getByRole('dialog', { name: 'Your checkout' });
    await dialog.getByText('Checkout opened securely. After payment, return here and check the status.').waitFor();
    const [open] = host.callsOf('plugin:shell|open');
    assert.match(open.args.path, /^https:\/\/127\.0\.0\.1:\d+\/checkout\/INV-/);
    const record = JSON.parse(host.store.get(pendingKey));
    assert.equal(record.invoices[0].paymentUrl, open.args.path);
    assert.equal(record.activeId, record.invoices[0].invoiceId);

    // leaving and coming back shows the checkout again
    await dialog.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Home' }).click();
    await openFromHome(page, 'plans');
    dialog = page.getByRole('dialog', { name: 'Your checkout' });
    await dialog.getByText('$5.00 USD').waitFor();
    await dialog.getByText('Payment is not confirmed yet. You can reopen checkout or change the amount.').waitFor();

    await env.panel.control('POST', `/invoices/${record.activeId}`, { status: 'paid' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByText('Payment confirmed. Your balance is updated.').waitFor();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('$5.00', { exact: true }).waitFor();
    assert.deepEqual(JSON.parse(host.store.get(pendingKey)).invoices, []);

    // a provider link over http is refused and nothing is kept
    await env.panel.script({
      method: 'POST',
      path: `${ACCOUNT}/payments/create-invoice`,
      status: 201,
      body: { invoice_id: 'INV-HTTP', status: 'pending', amount_usd: 5, currency: 'USD', payment_url: 'http://127.0.0.1:9/checkout/INV-HTTP' },
    });
    await page.getByRole('button', { name: 'Add funds', exact: true }).click();
    dialog = page.getByRole('dialog', { name: 'Add funds' });
    await dialog.getByRole('button', { name: 'Continue to payment' }).click();
    await dialog.getByText('The payment provider returned an invalid checkout link').waitFor();
    assert.deepEqual(JSON.parse(host.store.get(pendingKey)).invoices, []);
    assert.equal(host.callsOf('plugin:shell|open').length, 1);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });
});
