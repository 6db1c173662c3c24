import { panelJson, type SessionContext } from '../request';

export interface PricingTier {
  days: number;
  priceUsd: number;
  label?: string;
}

export interface PlanOffer {
  id: string;
  name: string;
  price: string;
  per: string;
  features: string[];
  popular: boolean;
  priceMonthlyUsd: number;
  pricingTiers: PricingTier[];
}

export interface PlanListing {
  tier?: unknown;
  name?: unknown;
  price_monthly_usd?: unknown;
  price_quarterly_usd?: unknown;
  price_yearly_usd?: unknown;
  pricing_tiers?: unknown;
  max_devices?: unknown;
  traffic_limit_gb?: unknown;
  bandwidth_limit_mbps?: unknown;
  description?: unknown;
}

export interface AutoRenewResult {
  autoRenew: boolean;
  source?: string;
  durationDays?: number;
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null;
}

function text(value: unknown): string {
  return present(value) ? String(value) : '';
}

export function planFeatures(item: PlanListing): string[] {
  const features: string[] = [];
  if (present(item.max_devices)) {
    features.push(Number(item.max_devices) === 1 ? '1 device' : `${text(item.max_devices)} devices`);
  }
  const traffic = Number(item.traffic_limit_gb ?? 0);
  features.push(traffic ? `${text(item.traffic_limit_gb)} GB traffic` : 'Unlimited traffic');
  const speed = Number(item.bandwidth_limit_mbps ?? 0);
  features.push(speed ? `Up to ${text(item.bandwidth_limit_mbps)} Mbps` : 'Full speed');
  const description = text(item.description);
  if (description) features.push(description);
  return features;
}

function pricingTiers(item: PlanListing, monthly: number): PricingTier[] {
  const listed = Array.isArray(item.pricing_tiers) ? item.pricing_tiers : [];
  const tiers: PricingTier[] = [];
  for (const raw of listed) {
    if (!raw || typeof raw !== 'object') continue;
    const entry = raw as Record<string, unknown>;
    const days = Number(entry.days);
    const priceUsd = Number(entry.price_usd);
    if (!Number.isFinite(days) || days <= 0 || !Number.isFinite(priceUsd) || priceUsd <= 0) continue;
    const label = text(entry.label);
    tiers.push(label ? { days, priceUsd, label } : { days, priceUsd });
  }
  if (tiers.length || !(monthly > 0)) return tiers;
  const quarterly = Number(item.price_quarterly_usd ?? 0);
  const yearly = Number(item.price_yearly_usd ?? 0);
  return [
    { days: 30, priceUsd: monthly, label: '1 month' },
    { days: 90, priceUsd: quarterly ? quarterly : monthly * 3, label: '3 months' },
    { days: 365, priceUsd: yearly ? yearly : monthly * 12, label: '1 year' },
  ];
}

export function toPlanOffer(item: PlanListing, index: number, count: number): PlanOffer {
  const monthly = present(item.price_monthly_usd) ? Number(item.price_monthly_usd) : 0;
  const paid = !!monthly;
  return {
    id: text(item.tier),
    name: text(item.name) || text(item.tier),
    price: paid ? `$${Math.ceil(monthly)}` : '$0',
    per: paid ? 'per month' : 'free forever',
    features: planFeatures(item),
    popular: index === Math.min(1, count - 1),
    priceMonthlyUsd: Number.isFinite(monthly) ? monthly : 0,
    pricingTiers: pricingTiers(item, monthly),
  };
}

export async function fetchPlans(signal?: AbortSignal, context?: SessionContext): Promise<PlanOffer[]> {
  const list = await panelJson<unknown>('/subscription/plans', signal ? { signal } : undefined, context);
  if (!Array.isArray(list)) return [];
  return list.map((item, i) => toPlanOffer((item ?? {}) as PlanListing, i, list.length));
}

const RENEWAL_PERIODS = [30, 90, 365];

export async function setAutoRenew(request: { enabled: boolean; durationDays?: number }): Promise<AutoRenewResult> {
  const days = request.durationDays ? request.durationDays : 30;
  if (!RENEWAL_PERIODS.includes(days)) throw new Error('Invalid renewal period');
  const reply = await panelJson<Record<string, unknown>>('/subscription/auto-renew', {
    method: 'POST',
    body: JSON.stringify({ auto_renew: request.enabled, source: 'balance', duration_days: days }),
  });
  const result: AutoRenewResult = { autoRenew: reply?.auto_renew === true };
  const source = text(reply?.source);
  if (source) result.source = source;
  if (present(reply?.duration_days)) result.durationDays = Number(reply?.duration_days);
  return result;
}
