// Walks of balance purchases the panel answers late or never, shared by the billing test files.
import { FakeHost } from './fakeHost.mjs';
import { until } from './harness.mjs';
import { openFromHome, signedInUserId } from './screens.mjs';

export const ACCOUNT = '/client-portal';
export const BUY = `${ACCOUNT}/payments/balance/purchase`;
// The page gives a purchase up after 20 s, on its clock that the walk moves past the limit at
// once; the panel carries a late one out only when the walk lets it (`carryOut`), so however
// long a busy machine takes over the walk's steps, they all come before it.
export const PAGE_LIMIT_MS = 20_000;
export const CARRIED_OUT_LATER = { hold: 'first-sending', passThrough: true };
export const BEING_CHECKED = 'Payment being checked · Check again';
export const UNCONFIRMED = 'The payment is not confirmed yet. Press Pay to check again: it is sent again as the same payment.';
// the panel holds the reply back past the page's limit and then drops it: never carried out
export const NEVER_ANSWERED = { delayMs: PAGE_LIMIT_MS + 5000, drop: true };

export function purchaseWalks(env) {
  async function signedIn() {
    const host = new FakeHost();
    const opened = await env.openApp(host);
    const userId = await signedInUserId(host);
    return { ...opened, host, userId };
  }

  async function balanceAndExpiry(userId) {
    const account = await env.panel.control('GET', `/accounts/${userId}`);
    return {
      balance: account.balance.available_minor,
      expiry: Date.parse(account.subscription.expiry_date),
      tier: account.subscription.tier,
    };
  }

  // The plans screen of a signed-in account holding `balanceMinor` (and `account`'s other
  // values), on a clock the test moves.
  async function plansWithBalance(balanceMinor, account = {}) {
    const signed = await signedIn();
    await signed.page.clock.install();
    await env.panel.control('PATCH', `/accounts/${signed.userId}`, { ...account, balance_minor: balanceMinor });
    await openFromHome(signed.page, 'plans');
    const basic = signed.page.getByRole('region', { name: 'Basic', exact: true });
    const pro = signed.page.getByRole('region', { name: 'Pro', exact: true });
    const confirm = signed.page.getByRole('dialog', { name: 'Confirm payment' });
    return { ...signed, basic, pro, confirm };
  }

  // Pay in the open dialog while the panel holds its reply back (`reply`), then move the page's
  // clock past its limit: the dialog says the payment is not confirmed. Returns when it was sent.
  async function payWithoutAnswer(page, reply = CARRIED_OUT_LATER) {
    const confirm = page.getByRole('dialog', { name: 'Confirm payment' });
    const before = (await env.panel.requests(BUY)).length;
    await env.panel.script({ method: 'POST', path: BUY, ...reply });
    await confirm.getByRole('button', { name: /^Pay / }).click();
    const sentAt = Date.now();
    await until(async () => (await env.panel.requests(BUY)).length === before + 1, { what: 'the purchase sent' });
    await page.clock.fastForward(PAGE_LIMIT_MS);
    await confirm.getByRole('alert').waitFor();
    return sentAt;
  }

  async function buyLabel(card) {
    const button = card.locator('.buy');
    await until(async () => !/Checking current prices/.test(await button.textContent()) && !(await button.isDisabled()), {
      what: 'the purchase button ready',
      timeoutMs: 15000,
    });
    return (await button.textContent()).trim();
  }

  const sentIds = async () => (await env.panel.requests(BUY)).map((r) => r.body.request_id);

  // The panel carries out the sending held by `CARRIED_OUT_LATER`; gives how many it held (1 when
  // it was still held until now), once carried out.
  const carryOut = async () => (await env.panel.control('POST', `/holds/${CARRIED_OUT_LATER.hold}/release`)).released;

  return { signedIn, balanceAndExpiry, plansWithBalance, payWithoutAnswer, buyLabel, sentIds, carryOut };
}
