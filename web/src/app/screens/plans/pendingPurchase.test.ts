import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

// the desktop's protected store, as the Plans screen reaches it
const host = new Map<string, string>();
let failWrites = false;
vi.mock('../../host', () => ({
  invoke: async (command: string, args: { key: string; value?: string }) => {
    if (command === 'secure_get') return host.get(args.key) ?? null;
    if (failWrites) throw { code: 'storage', data: { message: 'disk full' } };
    if (command === 'secure_set') host.set(args.key, args.value as string);
    if (command === 'secure_remove') host.delete(args.key);
    return null;
  },
  listen: async () => () => {},
}));

import { freshCore, MemoryStorage, type Reply } from '../../../test/fakes';

const PURCHASE = 'POST /client-portal/payments/balance/purchase';
const KEY = 'zvk.pendingBalancePurchase.9';
const DAY = 86_400_000;
const never: Reply = () => new Promise<Response>(() => {});
const BASIC = {
  id: 'basic',
  name: 'Basic',
  price: '$5',
  per: 'per month',
  features: [],
  popular: false,
  priceMonthlyUsd: 4.99,
  pricingTiers: [{ days: 30, priceUsd: 4.99, label: '1 month' }],
};
const TRIAL = {
  tier: 'trial',
  name: null,
  status: 'active',
  expiry_date: new Date(Date.now() + 5 * DAY).toISOString(),
  auto_renew: false,
  auto_renew_source: null,
  auto_renew_duration_days: null,
  max_devices: 1,
  is_expired: false,
};

async function plansScreen() {
  const env = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
  setActivePinia(createPinia());
  const plans = { ...(await import('./plansState')), ...(await import('./purchase')) };
  const pending = await import('./pendingPurchase');
  plans.PURCHASE_CHECK.pauseMs = 10;
  plans.PURCHASE_CHECK.limitMs = 300;
  // a screen of the given account, opened with the plans read
  const open = async (userId = '9') => {
    const state = plans.createPlansState(userId);
    Object.assign(state, {
      plans: [BASIC],
      subscription: { ...TRIAL },
      balance: { enabled: true, currency: 'USD', availableMinor: 2000, transactions: [] },
      providers: [{ id: 'card', name: 'Card', type: 'card', tier: 'paid', configured: true }],
      periodChoice: { basic: 30 },
      pricesLoaded: true,
      pendingLoaded: true,
    });
    await pending.loadPendingPurchases(state);
    return state;
  };
  const buy = async (state: Awaited<ReturnType<typeof open>>) => {
    plans.startPurchase(state, state.plans[0], () => {});
    await plans.confirmPurchase(state);
  };
  const sentIds = () =>
    env.fake.requests.filter((_r, i) => env.fake.paths()[i] === PURCHASE).map((r) => (r.body as { request_id: string }).request_id);
  return { ...env, plans, pending, open, buy, sentIds };
}

describe('a balance purchase whose outcome is unknown', () => {
  beforeEach(() => {
    host.clear();
    failWrites = false;
  });

  it.each([
    { name: 'no answer within the limit', reply: never, unknown: true },
    { name: 'a broken connection until the limit', reply: new TypeError('Failed to fetch'), unknown: true },
    { name: 'a 503', reply: { status: 503, body: { detail: 'try later' } }, unknown: true },
    { name: "a proxy's 504", reply: { status: 504, raw: '<html>Gateway Time-out</html>' }, unknown: true },
    { name: 'an answer that cannot be read', reply: { status: 200, raw: '{"status":' }, unknown: true },
    { name: 'a refusal (402)', reply: { status: 402, body: { detail: 'Insufficient balance' } }, unknown: false },
    { name: 'a refusal (409)', reply: { status: 409, body: { detail: 'The account balance is not enabled' } }, unknown: false },
  ])('ending with $name, it is bought again on another visit as itself only when unknown', async ({ reply, unknown }) => {
    const { plans, open, buy, sentIds, fake } = await plansScreen();
    fake.reply(PURCHASE, reply);
    await buy(await open());
    const [first] = sentIds();
    expect(JSON.parse(host.get(KEY)!).purchases.map((p: { requestId: string }) => p.requestId)).toEqual(unknown ? [first] : []);

    // the screen was left (or the page restarted): a new visit reads what was kept
    fake.reply(PURCHASE, { status: 200, body: { status: 'completed', balance: { available_minor: 1501 } } });
    const again = await open();
    expect(plans.purchaseLabel(again, BASIC)).toBe(unknown ? plans.PURCHASE_BEING_CHECKED : 'Pay $4.99 from balance');
    plans.startPurchase(again, BASIC, () => {});
    expect(again.confirmError).toBe(unknown ? plans.PURCHASE_UNCONFIRMED : '');
    await plans.confirmPurchase(again);
    const ids = sentIds();
    expect(ids[ids.length - 1] === first).toBe(unknown);
    // an answer ends it
    expect(JSON.parse(host.get(KEY)!).purchases).toEqual([]);
    expect(again.statusMessage).toMatch(/^Payment confirmed\./);
  });

  it.each([
    { name: 'the id still being carried out (409)', reply: { status: 409, body: { detail: 'A payment with this request_id is still being processed' } }, said: 'working' },
    { name: 'the id locked (423)', reply: { status: 423, body: { detail: 'Locked' } }, said: 'working' },
    { name: 'too early (425)', reply: { status: 425, body: {} }, said: 'working' },
    { name: 'a balance checked first (402)', reply: { status: 402, body: { detail: 'Insufficient balance' } }, said: 'Insufficient balance' },
    { name: 'an unknown plan (404)', reply: { status: 404, body: { detail: 'Unknown plan' } }, said: 'Unknown plan' },
    { name: 'a period not offered (422)', reply: { status: 422, body: { detail: 'Invalid subscription duration' } }, said: 'Invalid subscription duration' },
    { name: 'a server error (500)', reply: { status: 500, body: { detail: 'Internal Server Error' } }, said: 'unknown' },
  ])('sent again and answered with $name, it stays being checked; a refusal ends only by a read after the limit', async ({ reply, said }) => {
    const { plans, pending, open, buy, sentIds, fake } = await plansScreen();
    fake.reply(PURCHASE, never);
    await buy(await open());
    const [first] = sentIds();
    const state = await open();
    fake.reply(PURCHASE, reply);
    plans.checkKeptPurchase(state);
    const sentAt = Date.now();
    await plans.confirmPurchase(state);
    expect(sentIds()).toEqual([first, first]);
    const stored = JSON.parse(host.get(KEY)!).purchases;
    expect(stored.map((p: { requestId: string }) => p.requestId)).toEqual([first]);
    expect(plans.purchaseLabel(state, BASIC)).toBe(plans.PURCHASE_BEING_CHECKED);
    const refused = said !== 'working' && said !== 'unknown';
    expect(stored[0].refusal).toBe(refused ? said : undefined);
    if (said === 'working') expect(state.confirmError).toBe(plans.PANEL_STILL_WORKING);
    if (refused) expect(state.confirmError).toBe(plans.refusedAgainText(said));

    // a read as soon as the refusal came proves nothing; one after the limit, balance and expiry as
    // recorded, ends a refused one with the panel's words and nothing else
    for (const [readAt, ends] of [[sentAt + 1000, false], [Date.now() + 20_001, refused]] as const) {
      state.readAt = readAt;
      await pending.settlePurchasesByRead(state);
      expect(state.pendingPurchases.purchases.length === 0).toBe(ends);
    }
    if (refused) {
      expect(state.statusMessage).toBe(pending.refusalEndedText(said));
      expect(state.confirmation).toBeNull();
      expect(plans.purchaseLabel(state, BASIC)).toBe('Pay $4.99 from balance');
    }
    // the screen's own read once the limit has passed is not waited for here
    state.gone = true;
  });

  it.each([
    { name: 'risen', today: 7.99 },
    { name: 'fallen', today: 3.99 },
    { name: 'the same', today: 4.99 },
  ])('a kept purchase whose price has $name is shown and recorded at today’s price when sent again', async ({ today }) => {
    const { plans, open, buy, fake } = await plansScreen();
    fake.reply(PURCHASE, never);
    await buy(await open());
    const state = await open();
    state.plans = [{ ...BASIC, pricingTiers: [{ days: 30, priceUsd: today, label: '1 month' }] }];
    plans.checkKeptPurchase(state);
    expect([state.confirmation?.priceUsd, state.confirmation?.keptPriceUsd]).toEqual([today, 4.99]);
    fake.reply(PURCHASE, never);
    await plans.confirmPurchase(state);
    expect(JSON.parse(host.get(KEY)!).purchases[0].priceUsd).toBe(today);
  });

  it('is kept for its own account only', async () => {
    const { plans, open, buy, fake } = await plansScreen();
    fake.reply(PURCHASE, never);
    await buy(await open('9'));
    const other = await open('8');
    expect(other.pendingPurchases.purchases).toEqual([]);
    expect(plans.purchaseLabel(other, BASIC)).toBe('Pay $4.99 from balance');
    expect(plans.purchaseLabel(await open('9'), BASIC)).toBe(plans.PURCHASE_BEING_CHECKED);
  });

  it.each([
    { first: 'the answer first', kept: ['app-next'], refused: false },
    // the left screen's purchase is still kept when the next one's is recorded: that one is not sent
    { first: 'the new purchase first', kept: [], refused: true },
  ])('a screen left with its purchase under way and the next one do not undo each other: $first', async ({ first, kept: stored, refused }) => {
    const { open } = await plansScreen();
    const pending = await import('./pendingPurchase');
    const left = await open();
    const next = await open();
    const kept = { planId: 'basic', days: 30, priceUsd: 4.99, isRenewal: false, sentAt: Date.now(), balanceMinor: 2000, expiry: null };
    await pending.rememberPurchase(left, { ...kept, requestId: 'app-left' });
    // the left screen's answer arrives while the next screen records its own purchase
    const ended = () => pending.purchaseEnded(left, 'app-left', 1501);
    const recorded = () =>
      pending.rememberPurchase(next, { ...kept, planId: 'pro', requestId: 'app-next' }).then(
        () => false,
        (failure: Error) => failure.message === pending.ANOTHER_PURCHASE_KEPT,
      );
    const [a, b] = await Promise.all(first === 'the answer first' ? [ended(), recorded()] : [recorded(), ended()]);
    expect(first === 'the answer first' ? b : a).toBe(refused);
    expect(JSON.parse(host.get(KEY)!).purchases.map((p: { requestId: string }) => p.requestId)).toEqual(stored);
  });

  it('is not sent when it cannot be recorded first', async () => {
    const { plans, open, sentIds, fake } = await plansScreen();
    fake.reply(PURCHASE, { status: 200, body: { status: 'completed' } });
    const state = await open();
    failWrites = true;
    plans.startPurchase(state, BASIC, () => {});
    await plans.confirmPurchase(state);
    expect(sentIds()).toEqual([]);
    expect(state.confirmError).toBe('disk full');
    expect(state.confirmation).not.toBeNull();
  });

  it.each([
    { name: 'carried out (expiry a period on, balance down by the price)', tier: 'basic', days: 30, balance: 1501, ends: true },
    { name: 'not carried out yet', tier: 'trial', days: 5, balance: 2000, ends: false },
    { name: 'the balance down for something else', tier: 'trial', days: 5, balance: 1000, ends: false },
  ])('a read that shows it $name ends it: $ends', async ({ tier, days, balance, ends }) => {
    const { plans, open, buy, fake } = await plansScreen();
    fake.reply(PURCHASE, never);
    await buy(await open());
    fake.reply('GET /client-portal/subscription/plans', { status: 200, body: [{ tier: 'basic', name: 'Basic', price_monthly_usd: 4.99, pricing_tiers: [{ days: 30, price_usd: 4.99 }] }] });
    fake.reply('GET /client-portal/subscription', { status: 200, body: { tier, status: 'active', expiry_date: new Date(Date.now() + days * DAY).toISOString() } });
    fake.reply('GET /client-portal/payments/balance', { status: 200, body: { enabled: true, available_minor: balance } });
    fake.reply('GET /client-portal/payments/display-rates', { status: 200, body: { rates: {} } });
    fake.reply('GET /client-portal/payments/providers', { status: 200, body: [{ id: 'card', configured: true }] });
    const state = await open();
    await plans.loadBilling(state);
    expect(JSON.parse(host.get(KEY)!).purchases).toHaveLength(ends ? 0 : 1);
    expect(plans.purchaseLabel(state, BASIC)).toBe(ends ? 'Extend for $4.99 from balance' : plans.PURCHASE_BEING_CHECKED);
    expect(state.statusMessage).toBe(ends ? 'Payment confirmed. Your plan has been activated.' : '');
  });

  // Basic with two periods and Pro, on one screen
  const TWO_MONTHS = { ...BASIC, pricingTiers: [...BASIC.pricingTiers, { days: 90, priceUsd: 13.49, label: '3 months' }] };
  const PRO = { ...BASIC, id: 'pro', name: 'Pro', priceMonthlyUsd: 9.99, pricingTiers: [{ days: 30, priceUsd: 9.99, label: '1 month' }] };
  const withPlans = <T extends { plans: unknown[] }>(state: T) => Object.assign(state, { plans: [TWO_MONTHS, PRO] });

  it.each([
    { name: 'another plan', plan: PRO, days: 30 },
    { name: 'another period of its plan', plan: TWO_MONTHS, days: 90 },
    { name: 'another plan the balance cannot pay for', plan: PRO, days: 30, balance: 100 },
  ])('while a purchase is kept, $name is not bought, nor a top-up offered for it', async ({ plan, days, balance }) => {
    const { plans, pending, open, buy, sentIds, fake } = await plansScreen();
    fake.reply(PURCHASE, never);
    await buy(await open());
    const state = withPlans(await open());
    if (balance !== undefined) state.balance!.availableMinor = balance;
    state.periodChoice[plan.id] = days;
    expect(plans.purchaseDisabled(state, plan)).toBe(true);
    expect(plans.heldByKeptPurchase(state, plan)).toBe(true);
    let topup = false;
    plans.startPurchase(state, plan, () => (topup = true));
    expect({ confirmation: state.confirmation, topup, status: state.statusMessage }).toEqual({ confirmation: null, topup: false, status: '' });

    // a confirmation opened before the other purchase was kept is not sent either
    const stale = withPlans(await open('9'));
    stale.pendingPurchases = { version: 1, purchases: [] };
    stale.periodChoice[plan.id] = days;
    stale.confirmation = { planId: plan.id, planName: plan.name, days, priceUsd: 9.99, requestId: 'app-stale', isRenewal: false };
    await plans.confirmPurchase(stale);
    expect(sentIds()).toHaveLength(1);
    expect(stale.confirmError).toBe(pending.ANOTHER_PURCHASE_KEPT);
    expect(stale.pendingPurchases.purchases).toHaveLength(1);
    expect(plans.purchaseDisabled(stale, plan)).toBe(true);
  });

  it('the kept purchase is checked as itself when its plan has left the catalogue; its answer frees every card at once', async () => {
    const { plans, open, buy, sentIds, fake } = await plansScreen();
    fake.reply(PURCHASE, never);
    await buy(await open());
    const [first] = sentIds();
    const state = Object.assign(await open(), { plans: [PRO] });
    expect(plans.purchaseDisabled(state, PRO)).toBe(true);
    plans.checkKeptPurchase(state);
    // the panel charges its own price for a plan the catalogue no longer lists
    expect(state.confirmation).toEqual({ planId: 'basic', planName: 'Basic', days: 30, priceUsd: null, keptPriceUsd: 4.99, requestId: first, isRenewal: false });
    expect(state.confirmError).toBe(plans.PURCHASE_UNCONFIRMED);
    fake.reply(PURCHASE, { status: 200, body: { status: 'completed', balance: { available_minor: 1501 } } });
    await plans.confirmPurchase(state);
    expect(sentIds()).toEqual([first, first]);
    expect(state.pendingPurchases.purchases).toEqual([]);
    // (the reload after the answer has no replies here)
    state.pricesLoaded = true;
    expect([plans.purchaseDisabled(state, PRO), plans.heldByKeptPurchase(state, PRO)]).toEqual([false, false]);
  });

  it('a record that cannot be read keeps purchases disabled', async () => {
    const { plans, open, sentIds } = await plansScreen();
    host.set(KEY, '{"version":1,"purchases":[{"planId":"basic"}]}');
    const state = await open();
    expect(state.statusMessage).toBe('Saved payment could not be read. Please contact Help Desk.');
    expect(plans.purchaseDisabled(state, BASIC)).toBe(true);
    plans.startPurchase(state, BASIC, () => {});
    expect(state.confirmation).toBeNull();
    expect(sentIds()).toEqual([]);
  });
});
