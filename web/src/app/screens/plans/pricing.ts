import type { DisplayRates, PlanOffer, PricingTier } from '@tessaline/core';

export const DISPLAY_CURRENCIES = ['USD', 'EUR', 'GBP', 'CNY', 'JPY', 'KRW', 'INR', 'PHP', 'TRY'] as const;
export const RENEWAL_PERIODS = [30, 90, 365] as const;
const WHOLE_UNIT_CURRENCIES = new Set(['JPY', 'KRW']);

function format(amount: number, currency: string, locale?: string): string {
  try {
    return new Intl.NumberFormat(locale, {
      style: 'currency',
      currency,
      maximumFractionDigits: WHOLE_UNIT_CURRENCIES.has(currency) ? 0 : 2,
    }).format(amount);
  } catch {
    return `${currency} ${amount.toFixed(2)}`;
  }
}

// An amount in US dollars, shown in the display currency when a rate is known.
export function displayPrice(amountUsd: number, currency: string, rates: DisplayRates | null, locale?: string): string {
  const rate = rates?.rates?.[currency] ?? (currency === 'USD' ? 1 : 0);
  return rate > 0 ? format(amountUsd * rate, currency, locale) : format(amountUsd, 'USD', locale);
}

export function periodLabel(days: number): string {
  switch (days) {
    case 30:
      return '1 month';
    case 90:
      return '3 months';
    case 180:
      return '6 months';
    case 365:
      return '1 year';
    default:
      return `${days} days`;
  }
}

export function planPeriods(plan: PlanOffer): PricingTier[] {
  if (plan.pricingTiers?.length) return plan.pricingTiers;
  return [{ days: 30, priceUsd: plan.priceMonthlyUsd ?? 0, label: '1 month' }];
}

export function selectedPeriod(plan: PlanOffer, periodChoice: Record<string, number>): PricingTier | undefined {
  const periods = planPeriods(plan);
  const wanted = periodChoice[plan.id] ?? periods[0]?.days ?? 30;
  return periods.find((p) => p.days === wanted) ?? periods[0];
}

const DEVICE_LINE = /^\d+ devices?$/i;

export function deviceLine(plan: PlanOffer): string {
  return plan.features.find((f) => DEVICE_LINE.test(f.trim())) ?? '';
}

export function otherFeatures(plan: PlanOffer): string[] {
  const device = deviceLine(plan);
  return plan.features
    .filter((f) => f !== device || !device)
    .map((f) => (f === 'Unlimited VPN Premium Access' ? 'Worldwide VPN server options' : f));
}
