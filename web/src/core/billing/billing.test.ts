import { afterEach, describe, expect, it, vi } from 'vitest';
import { isActivePlan, normaliseSubscription } from '../subscription';
import { toPlanOffer } from './plans';
import { balanceShortfall, normaliseDisplayRates, normaliseProvider, parseTopupCents } from './payments';
import { invoiceOutcome, parsePendingTopups, removePendingInvoices, addPendingInvoice } from './pendingTopups';
import { PLAN_CATALOG_MAX_AGE_MS, readPlanCatalog } from './catalog';
import { freshCore } from '../../test/fakes';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('isActivePlan with a fixed clock', () => {
  const cases: Array<[string, Record<string, unknown>, boolean]> = [
    ['pro, naive expiry in the future', { tier: 'pro', status: 'active', expiry_date: '2030-01-01 10:00:00' }, true],
    ['expiry in the past despite is_active', { tier: 'pro', status: 'active', expiry_date: '2029-01-01T00:00:00Z', is_active: true, is_expired: false }, false],
    ['needs_plan', { tier: 'pro', needs_plan: true }, false],
    ['is_active false', { tier: 'pro', is_active: false }, false],
    ['free and active', { tier: 'free', status: 'active' }, false],
    ['status expired', { tier: 'pro', status: 'expired' }, false],
    ['cancelled without is_active', { tier: 'pro', status: 'cancelled' }, false],
    ['unparseable expiry', { tier: 'pro', expiry_date: 'soon', is_expired: false }, false],
    ['no expiry, paid tier', { tier: 'basic' }, true],
  ];
  it.each(cases)('%s', (_name, reply, active) => {
    vi.useFakeTimers({ now: Date.parse('2029-06-01T00:00:00Z') });
    expect(isActivePlan(normaliseSubscription(reply))).toBe(active);
  });

  it('reads a naive expiry as UTC and a cached record expires by itself', () => {
    vi.useFakeTimers({ now: Date.parse('2030-01-01T09:59:59Z') });
    const info = normaliseSubscription({ tier: 'pro', status: 'active', expiry_date: '2030-01-01 10:00:00' });
    expect(info.expiry_date).toBe('2030-01-01T10:00:00Z');
    expect(info.is_expired).toBe(false);
    expect(isActivePlan(info)).toBe(true);
    vi.setSystemTime(Date.parse('2030-01-01T10:00:00Z'));
    expect(isActivePlan(info)).toBe(false);
    expect(isActivePlan(null)).toBe(false);
  });
});

describe('PlanOffer', () => {
  it('derives three periods from a monthly price', () => {
    const plan = toPlanOffer({ tier: 'x', price_monthly_usd: 4.2 }, 0, 1);
    expect(plan).toMatchObject({ id: 'x', name: 'x', price: '$5', per: 'per month', popular: true, priceMonthlyUsd: 4.2 });
    expect(plan.pricingTiers).toEqual([
      { days: 30, priceUsd: 4.2, label: '1 month' },
      { days: 90, priceUsd: 4.2 * 3, label: '3 months' },
      { days: 365, priceUsd: 4.2 * 12, label: '1 year' },
    ]);
  });

  it('keeps only valid listed tiers and derives nothing then', () => {
    const plan = toPlanOffer(
      { tier: 'x', price_monthly_usd: 4.2, pricing_tiers: [{ days: 7, price_usd: 1.5, label: '' }, { days: 0, price_usd: 3 }] },
      0,
      3,
    );
    expect(plan.pricingTiers).toEqual([{ days: 7, priceUsd: 1.5 }]);
  });

  it('free plan, features and the popular one', () => {
    const listing = { tier: 'free', name: 'Free', price_monthly_usd: 0, max_devices: 1, traffic_limit_gb: 10, bandwidth_limit_mbps: 0, description: '<b>Try</b>' };
    const plans = [0, 1, 2].map((i) => toPlanOffer(listing, i, 3));
    expect(plans.map((p) => p.popular)).toEqual([false, true, false]);
    expect(plans[0]).toMatchObject({ price: '$0', per: 'free forever', pricingTiers: [] });
    expect(plans[0].features).toEqual(['1 device', '10 GB traffic', 'Full speed', '<b>Try</b>']);
    expect(toPlanOffer({ tier: 't', max_devices: 5, bandwidth_limit_mbps: 50 }, 0, 1).features).toEqual([
      '5 devices',
      'Unlimited traffic',
      'Up to 50 Mbps',
    ]);
  });
});

describe('money', () => {
  it.each([
    ['0.009', null],
    ['1000.01', null],
    ['1000', 100000],
    [7.1, 710],
    ['12.500', 1250],
    ['12.505', null],
    ['.5', null],
    ['-1', null],
    ['1e3', null],
    ['0', null],
    [' 5 ', 500],
    ['20,5', 2050],
    ['20,50', 2050],
    ['12,500', null],
    ['1,000', null],
    ['1,000.50', null],
    ['1.000,50', null],
    ['20,5,0', null],
    ['20.5.0', null],
    [',5', null],
  ])('parseTopupCents(%j) = %j', (amount, cents) => {
    expect(parseTopupCents(amount)).toBe(cents);
  });

  it.each([
    [9.99, 500, 4.99],
    [5, 900, 0],
    [4.99, 300, 1.99],
    [0, 0, 0],
  ])('balanceShortfall(%d, %d) = %d', (price, balance, shortfall) => {
    expect(balanceShortfall(price, balance)).toBe(shortfall);
  });

  it.each([
    [NaN, 0],
    [-1, 0],
    [1, 1.5],
    [1, -1],
  ])('balanceShortfall(%d, %d) refuses', (price, balance) => {
    expect(() => balanceShortfall(price, balance)).toThrow('Invalid plan price or account balance');
  });

  it('top-up limits only for exact USD bounds', () => {
    const limits = (balance_topup: unknown) => normaliseProvider({ id: 'card', balance_topup }).topupLimits;
    expect(limits({ currency: 'USD', minimum_minor: 500, maximum_minor: 100000 })).toEqual({ minimumMinor: 500, maximumMinor: 100000 });
    expect(limits({ currency: 'USD', minimum_minor: 500, maximum_minor: 200000 })).toBeUndefined();
    expect(limits({ currency: 'usd', minimum_minor: 500, maximum_minor: 1000 })).toBeUndefined();
    expect(limits({ currency: 'USD', minimum_minor: 0, maximum_minor: 1000 })).toBeUndefined();
    expect(normaliseProvider({ id: 'x', name: 'X', configured: 0 })).toMatchObject({ name: 'X', configured: true, type: 'unknown', tier: 'paid' });
  });

  it('display rates keep positive numbers under upper-case codes', () => {
    expect(normaliseDisplayRates({ rates: { eur: '0.9', xyz: -1 } }).rates).toEqual({ EUR: 0.9, USD: 1 });
    expect(normaliseDisplayRates(null)).toMatchObject({ base: 'USD', rates: { USD: 1 }, source: 'unavailable' });
  });
});

describe('invoiceOutcome', () => {
  it.each([
    ['paid', 'paid'],
    ['COMPLETED', 'paid'],
    ['failed', 'closed'],
    ['Expired', 'closed'],
    ['cancelled', 'closed'],
    ['canceled', 'closed'],
    ['pending', 'pending'],
    ['waiting', 'pending'],
  ])('%s → %s', (status, outcome) => {
    expect(invoiceOutcome(status)).toBe(outcome);
  });
});

describe('pending top-ups', () => {
  const https = 'https://pay.test/c/1';
  it.each([
    ['missing', null, { activeId: null, invoices: [] }],
    ['blank', '  ', { activeId: null, invoices: [] }],
    ['a bare id that is not JSON', 'INV-42', { activeId: 'INV-42', invoices: [{ invoiceId: 'INV-42', paymentUrl: '' }] }],
    ['a bare number', '42', { activeId: '42', invoices: [{ invoiceId: '42', paymentUrl: '' }] }],
    [
      'an older single entry',
      JSON.stringify({ invoiceId: ' A ', paymentUrl: https, amountUsd: 5 }),
      { activeId: 'A', invoices: [{ invoiceId: 'A', paymentUrl: https, amountUsd: 5 }] },
    ],
    [
      'duplicates collapse at the first place with the last content; unknown active id',
      JSON.stringify({
        version: 2,
        activeId: 'Z',
        invoices: [
          { invoiceId: 'A', paymentUrl: https, amountUsd: -1 },
          { invoiceId: 'B', paymentUrl: https, provider: 'card' },
          { invoiceId: 'A', paymentUrl: https, amountUsd: 7 },
        ],
      }),
      {
        activeId: null,
        invoices: [
          { invoiceId: 'A', paymentUrl: https, amountUsd: 7 },
          { invoiceId: 'B', paymentUrl: https, provider: 'card' },
        ],
      },
    ],
    [
      'a stored link that is not https is dropped',
      JSON.stringify({ version: 2, activeId: 'A', invoices: [{ invoiceId: 'A', paymentUrl: 'http://pay.test/c/1' }, { invoiceId: 'B', paymentUrl: https }] }),
      { activeId: null, invoices: [{ invoiceId: 'B', paymentUrl: https }] },
    ],
  ])('%s', (_name, text, expected) => {
    expect(parsePendingTopups(text)).toEqual({ version: 2, ...expected });
  });

  it.each([['{not json'], ['a b'], [JSON.stringify({ version: 2, invoices: [{ invoiceId: '' }] })], [JSON.stringify([1])], ['""']])(
    'refuses %s',
    (text) => {
      expect(() => parsePendingTopups(text)).toThrow('Saved checkout could not be read. Please contact Help Desk.');
    },
  );

  it('adds as the active newest and removes', () => {
    let record = parsePendingTopups(null);
    record = addPendingInvoice(record, { invoiceId: 'A', paymentUrl: https });
    record = addPendingInvoice(record, { invoiceId: 'B', paymentUrl: https });
    record = addPendingInvoice(record, { invoiceId: 'A', paymentUrl: https, amountUsd: 9 });
    expect(record.invoices.map((i) => i.invoiceId)).toEqual(['B', 'A']);
    expect(record.activeId).toBe('A');
    expect(removePendingInvoices(record, ['B']).activeId).toBe('A');
    expect(removePendingInvoices(record, ['A'])).toEqual({ version: 2, activeId: null, invoices: [{ invoiceId: 'B', paymentUrl: https }] });
  });
});

describe('plan catalogue age', () => {
  const now = 1_800_000_000_000;
  const store = (value: unknown) => ({ getItem: () => (value === undefined ? null : JSON.stringify(value)), setItem() {} });
  const plans = [{ id: 'pro', name: 'Pro' }];
  it.each([
    ['fresh', { savedAt: now - 1000, plans }, plans],
    ['exactly seven days', { savedAt: now - PLAN_CATALOG_MAX_AGE_MS, plans }, plans],
    ['seven days and 1 ms', { savedAt: now - PLAN_CATALOG_MAX_AGE_MS - 1, plans }, null],
    ['from the future', { savedAt: now + 1, plans }, null],
    ['a plan without a name', { savedAt: now, plans: [{ id: 'pro' }] }, null],
    ['absent', undefined, null],
  ])('%s', (_name, value, expected) => {
    expect(readPlanCatalog(store(value), 'k', now)).toEqual(expected);
  });
});

describe('billing requests', () => {
  it('refuses an http checkout link and asks with the documented bodies', async () => {
    const { core, fake } = await freshCore({ storage: undefined });
    fake.reply('POST /client-portal/payments/create-invoice', { status: 201, body: { invoice_id: 'I', payment_url: 'http://pay.test/1' } });
    await expect(core.createTopupInvoice({ amountUsd: '5', provider: ' Card ' })).rejects.toThrow(
      'The payment provider returned an invalid checkout link',
    );
    expect(fake.requests[0].body).toEqual({ purpose: 'balance_topup', topup_amount_usd: 5, provider: 'card', currency: 'USD' });
    await expect(core.createTopupInvoice({ amountUsd: '12.345', provider: 'card' })).rejects.toThrow(/whole cents/);
    await expect(core.createTopupInvoice({ amountUsd: '5', provider: ' ' })).rejects.toThrow('Choose a payment provider');

    fake.reply('POST /client-portal/payments/balance/purchase', { status: 200, body: { invoice_id: 'B' } });
    const result = await core.purchaseWithBalance({ planTier: ' pro ', durationDays: 30.9, requestId: ' app-1 ' });
    expect(fake.requests.at(-1)!.body).toEqual({ plan_tier: 'pro', duration_days: 30, promo_code: null, request_id: 'app-1' });
    expect(result).toMatchObject({ status: 'completed', invoiceId: 'B', balance: { enabled: false, currency: 'USD', availableMinor: 0 } });
    await expect(core.purchaseWithBalance({ planTier: 'pro', durationDays: 6 })).rejects.toThrow('Invalid subscription duration');
    await core.purchaseWithBalance({ planTier: 'pro', durationDays: 30 });
    expect((fake.requests.at(-1)!.body as { request_id: string }).request_id).toMatch(
      /^app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );

    fake.reply('GET /client-portal/payments/balance', { status: 200, body: {} });
    for (const limit of [0, 500, 2.9]) await core.fetchBalance(limit);
    expect(fake.requests.slice(-3).map((r) => new URL(r.url).search)).toEqual(['?limit=50', '?limit=100', '?limit=2']);
    await expect(core.setAutoRenew({ enabled: true, durationDays: 60 })).rejects.toThrow('Invalid renewal period');
  });
});
