// Fixed offer of the stand-in panel: servers, plans, payment methods, rates
// and branding. The model copies these on every reset.

// [name, display_name, location, country_code, server_type, rtt_ms, category]
const BASE_SERVERS = [
  ['de-fra-1', 'Frankfurt #1', 'Frankfurt, DE', 'DE', 'wireguard', 24, 'vpn'],
  ['nl-ams-1', 'Amsterdam', 'Amsterdam, NL', 'NL', 'amneziawg', 31, 'vpn'],
  ['us-nyc-1', 'New York', 'New York, US', 'US', 'wireguard', 92, 'vpn'],
  // listed like any server; the client must never offer it as a region
  ['de-proxy-1', 'Frankfurt Proxy', 'Frankfurt, DE', 'DE', 'wireguard', 27, 'proxy'],
];

const DEMO_SERVERS = [
  ['gb-lon-1', 'London', 'London, GB', 'GB', 'wireguard', 38, 'vpn'],
  ['se-sto-1', 'Stockholm', 'Stockholm, SE', 'SE', 'amneziawg', 45, 'vpn'],
  ['ch-zrh-1', 'Zurich', 'Zurich, CH', 'CH', 'wireguard', 29, 'vpn'],
  ['jp-tyo-1', 'Tokyo', 'Tokyo, JP', 'JP', 'amneziawg', 231, 'vpn'],
  ['sg-sin-1', 'Singapore', 'Singapore, SG', 'SG', 'wireguard', 187, 'vpn'],
  ['ca-tor-1', 'Toronto', 'Toronto, CA', 'CA', 'wireguard', 104, 'vpn'],
];

export function serverRows(demo) {
  return demo ? [...BASE_SERVERS, ...DEMO_SERVERS] : BASE_SERVERS;
}

export const PLANS = [
  {
    tier: 'free',
    name: 'Free',
    price_monthly_usd: 0,
    price_quarterly_usd: 0,
    price_yearly_usd: 0,
    pricing_tiers: [],
    max_devices: 1,
    traffic_limit_gb: 10,
    bandwidth_limit_mbps: 20,
    description: 'Try the service on one device',
  },
  {
    tier: 'basic',
    name: 'Basic',
    price_monthly_usd: 4.99,
    price_quarterly_usd: 13.49,
    price_yearly_usd: 47.88,
    pricing_tiers: [
      { days: 30, price_usd: 4.99, label: '1 month' },
      { days: 90, price_usd: 13.49, label: '3 months' },
      { days: 365, price_usd: 47.88, label: '1 year' },
    ],
    max_devices: 3,
    traffic_limit_gb: 0,
    bandwidth_limit_mbps: 0,
    description: 'Unlimited VPN Premium Access',
  },
  {
    tier: 'pro',
    name: 'Pro',
    price_monthly_usd: 9.99,
    price_quarterly_usd: 26.99,
    price_yearly_usd: 89.88,
    pricing_tiers: [
      { days: 30, price_usd: 9.99, label: '1 month' },
      { days: 90, price_usd: 26.99, label: '3 months' },
      { days: 365, price_usd: 89.88, label: '1 year' },
    ],
    max_devices: 5,
    traffic_limit_gb: 0,
    bandwidth_limit_mbps: 0,
    description: 'Priority support and every location',
  },
];

// A plan that accounts get at sign-up but that is not on offer.
export const TRIAL_PLAN = {
  tier: 'trial',
  name: 'Free trial',
  price_monthly_usd: 0,
  pricing_tiers: [],
  max_devices: 2,
  traffic_limit_gb: 0,
  bandwidth_limit_mbps: 0,
  description: '',
};

export function findPlan(tier) {
  return PLANS.find((p) => p.tier === tier) || (tier === TRIAL_PLAN.tier ? TRIAL_PLAN : null);
}

// One element of GET subscription/plans. The desktop backend reads the card
// fields (id, price, per, features, popular); the web page reads the listing
// fields (tier, prices, pricing_tiers, limits). Both ignore the others.
export function planListing(plan, index, count) {
  const monthly = plan.price_monthly_usd;
  const features = [];
  features.push(plan.max_devices === 1 ? '1 device' : `${plan.max_devices} devices`);
  features.push(plan.traffic_limit_gb ? `${plan.traffic_limit_gb} GB traffic` : 'Unlimited traffic');
  features.push(plan.bandwidth_limit_mbps ? `Up to ${plan.bandwidth_limit_mbps} Mbps` : 'Full speed');
  if (plan.description) features.push(plan.description);
  return {
    id: plan.tier,
    tier: plan.tier,
    name: plan.name,
    price: monthly ? `$${Math.ceil(monthly)}` : '$0',
    per: monthly ? 'per month' : 'free forever',
    features,
    popular: index === Math.min(1, count - 1),
    max_devices: plan.max_devices,
    price_monthly_usd: plan.price_monthly_usd,
    price_quarterly_usd: plan.price_quarterly_usd,
    price_yearly_usd: plan.price_yearly_usd,
    pricing_tiers: plan.pricing_tiers,
    traffic_limit_gb: plan.traffic_limit_gb,
    bandwidth_limit_mbps: plan.bandwidth_limit_mbps,
    description: plan.description,
  };
}

export const PAYMENT_PROVIDERS = [
  {
    id: 'card',
    name: 'card',
    display_name: 'Card',
    type: 'fiat',
    tier: 'paid',
    configured: true,
    hint: 'Visa, Mastercard and American Express',
    balance_topup: { currency: 'USD', minimum_minor: 500, maximum_minor: 100000 },
  },
  {
    id: 'crypto',
    name: 'crypto',
    display_name: 'Crypto',
    type: 'crypto',
    tier: 'paid',
    configured: true,
    hint: 'USDT, BTC or ETH',
    balance_topup: { currency: 'USD', minimum_minor: 100, maximum_minor: 100000 },
  },
  {
    id: 'bank',
    name: 'bank',
    display_name: 'Bank transfer',
    type: 'fiat',
    tier: 'paid',
    configured: false,
  },
];

export const DISPLAY_RATES = {
  base: 'USD',
  rates: { USD: 1, EUR: 0.92, GBP: 0.79, CNY: 7.21, JPY: 151.4, KRW: 1372, INR: 83.4, PHP: 56.6, TRY: 32.3 },
  source: 'stand-in',
  display_only: true,
  stale: false,
};

export const DEFAULT_BRANDING = {
  branding_company_name: 'Orvandel Networks',
  branding_app_name: 'Tessaline',
  branding_customer_app_name: 'Orvandel VPN',
  branding_logo_url: '/static/logo.png',
  branding_customer_logo_url: '',
  branding_favicon_url: '/static/favicon.ico',
  branding_support_email: 'support@orvandel.test',
  branding_support_url: 'https://help.orvandel.test',
  branding_login_title: 'Sign in to Orvandel VPN',
  branding_footer_text: 'Orvandel Networks',
};
