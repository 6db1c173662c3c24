import { describe, expect, it } from 'vitest';
import type { DisplayRates, PlanOffer } from '@tessaline/core';
import { displayPrice, otherFeatures, deviceLine, periodLabel, planPeriods, selectedPeriod } from './pricing';

const rates = (map: Record<string, number>): DisplayRates => ({
  base: 'USD',
  rates: { USD: 1, ...map },
  source: 'test',
  displayOnly: true,
  stale: false,
});

describe('displayPrice', () => {
  const fmt = (amount: number, currency: string, digits: number) =>
    new Intl.NumberFormat('en-US', { style: 'currency', currency, maximumFractionDigits: digits }).format(amount);
  it.each([
    ['USD without rates', 10, 'USD', null, fmt(10, 'USD', 2)],
    ['EUR at 0.9', 10, 'EUR', rates({ EUR: 0.9 }), fmt(9, 'EUR', 2)],
    ['EUR without rates falls back to dollars', 10, 'EUR', null, fmt(10, 'USD', 2)],
    ['JPY at 150 has no fraction', 9.99, 'JPY', rates({ JPY: 150 }), fmt(1498.5, 'JPY', 0)],
    ['KRW has no fraction', 4.99, 'KRW', rates({ KRW: 1372 }), fmt(6846.28, 'KRW', 0)],
    ['an unknown code gives its text form', 2, 'ZZZZ', rates({ ZZZZ: 1 }), 'ZZZZ 2.00'],
  ])('%s', (_name, amount, currency, table, text) => {
    expect(displayPrice(amount, currency, table, 'en-US')).toBe(text);
  });
});

describe('periods', () => {
  const plan = (tiers: PlanOffer['pricingTiers'], monthly = 0): PlanOffer => ({
    id: 'p',
    name: 'P',
    price: '$0',
    per: '',
    features: ['3 Devices', 'Unlimited VPN Premium Access', 'Full speed'],
    popular: false,
    priceMonthlyUsd: monthly,
    pricingTiers: tiers,
  });
  it('labels, defaults and the chosen one', () => {
    expect([30, 90, 180, 365, 7].map(periodLabel)).toEqual(['1 month', '3 months', '6 months', '1 year', '7 days']);
    expect(planPeriods(plan([]))).toEqual([{ days: 30, priceUsd: 0, label: '1 month' }]);
    const two = plan([{ days: 30, priceUsd: 5 }, { days: 90, priceUsd: 12 }]);
    expect(selectedPeriod(two, {})?.days).toBe(30);
    expect(selectedPeriod(two, { p: 90 })?.days).toBe(90);
    expect(selectedPeriod(two, { p: 365 })?.days).toBe(30);
    expect(deviceLine(two)).toBe('3 Devices');
    expect(otherFeatures(two)).toEqual(['Worldwide VPN server options', 'Full speed']);
  });
});
