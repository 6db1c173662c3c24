import { panelJson } from '../request';
import { TimeLimitError } from '../timeLimit';

export interface TopupLimits {
  minimumMinor: number;
  maximumMinor: number;
}

export interface PaymentProvider {
  id: string;
  name: string;
  type: string;
  tier: string;
  configured: boolean;
  hint?: string;
  topupLimits?: TopupLimits;
}

export interface DisplayRates {
  base: string;
  rates: Record<string, number>;
  rateDate?: string;
  fetchedAt?: string;
  source: string;
  displayOnly: boolean;
  stale: boolean;
}

export interface BalanceTransaction {
  id: number;
  amountMinor: number;
  balanceAfterMinor: number;
  currency: string;
  type: string;
  reference?: string;
  description?: string;
  createdAt?: string;
}

export interface AccountBalance {
  enabled: boolean;
  currency: string;
  availableMinor: number;
  transactions: BalanceTransaction[];
}

export interface TopupInvoice {
  invoiceId: string;
  amountUsd: number;
  amountCrypto?: number;
  currency: string;
  paymentUrl: string;
  expiresAt?: string;
}

export interface InvoiceStatus {
  invoiceId: string;
  status: string;
  amountUsd: number;
  currency: string;
  createdAt?: string;
  expiresAt?: string;
}

export interface BalancePurchaseResult {
  status: string;
  invoiceId: string;
  balance: AccountBalance;
}

type Item = Record<string, unknown>;

function present(value: unknown): boolean {
  return value !== undefined && value !== null;
}

function text(value: unknown): string {
  return present(value) ? String(value) : '';
}

function upper(value: unknown, fallback: string): string {
  const t = text(value);
  return t ? t.toUpperCase() : fallback;
}

function optionalText<K extends string>(key: K, value: unknown): Partial<Record<K, string>> {
  const t = text(value);
  return t ? ({ [key]: t } as Record<K, string>) : {};
}

function asItem(value: unknown): Item {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Item) : {};
}

const MAX_TOPUP_MINOR = 100000;

function topupLimits(raw: unknown): TopupLimits | undefined {
  const item = asItem(raw);
  if (item.currency !== 'USD') return undefined;
  const min = item.minimum_minor;
  const max = item.maximum_minor;
  if (!Number.isSafeInteger(min) || !Number.isSafeInteger(max)) return undefined;
  const minimumMinor = min as number;
  const maximumMinor = max as number;
  if (minimumMinor < 1 || minimumMinor > maximumMinor || maximumMinor > MAX_TOPUP_MINOR) return undefined;
  return { minimumMinor, maximumMinor };
}

export function normaliseProvider(raw: unknown): PaymentProvider {
  const item = asItem(raw);
  const id = text(item.id);
  const provider: PaymentProvider = {
    id,
    name: text(item.display_name) || text(item.name) || id,
    type: text(item.type) || 'unknown',
    tier: text(item.tier) || 'paid',
    configured: item.configured !== false,
    ...optionalText('hint', item.hint),
  };
  const limits = topupLimits(item.balance_topup);
  if (limits) provider.topupLimits = limits;
  return provider;
}

export async function fetchPaymentProviders(signal?: AbortSignal): Promise<PaymentProvider[]> {
  const list = await panelJson<unknown>('/payments/providers', signal ? { signal } : undefined);
  if (!Array.isArray(list)) return [];
  return list.map(normaliseProvider).filter((p) => p.id !== '');
}

export function normaliseDisplayRates(raw: unknown): DisplayRates {
  const item = asItem(raw);
  const rates: Record<string, number> = {};
  for (const [code, value] of Object.entries(asItem(item.rates))) {
    const rate = Number(value);
    if (Number.isFinite(rate) && rate > 0) rates[code.toUpperCase()] = rate;
  }
  if (!('USD' in rates)) rates.USD = 1;
  return {
    base: upper(item.base, 'USD'),
    rates,
    ...optionalText('rateDate', item.rate_date),
    ...optionalText('fetchedAt', item.fetched_at),
    source: text(item.source) || 'unavailable',
    displayOnly: item.display_only === true,
    stale: item.stale === true,
  };
}

export async function fetchDisplayRates(signal?: AbortSignal): Promise<DisplayRates> {
  return normaliseDisplayRates(await panelJson<unknown>('/payments/display-rates', signal ? { signal } : undefined));
}

function finiteOr(value: unknown, fallback: number): number {
  if (!present(value)) return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
}

export function normaliseBalance(raw: unknown): AccountBalance {
  const item = asItem(raw);
  const currency = upper(item.currency, 'USD');
  const transactions = (Array.isArray(item.transactions) ? item.transactions : []).map((entry) => {
    const t = asItem(entry);
    return {
      id: Number(t.id),
      amountMinor: finiteOr(t.amount_minor, 0),
      balanceAfterMinor: finiteOr(t.balance_after_minor, 0),
      currency: upper(t.currency, currency),
      type: text(t.type),
      ...optionalText('reference', t.reference),
      ...optionalText('description', t.description),
      ...optionalText('createdAt', t.created_at),
    };
  });
  return { enabled: item.enabled === true, currency, availableMinor: finiteOr(item.available_minor, 0), transactions };
}

export async function fetchBalance(limit = 50, signal?: AbortSignal): Promise<AccountBalance> {
  const whole = Math.trunc(Number(limit) || 0);
  const n = whole === 0 ? 50 : Math.min(100, Math.max(1, whole));
  return normaliseBalance(await panelJson<unknown>(`/payments/balance?limit=${n}`, signal ? { signal } : undefined));
}

// Whole cents from an amount in dollars, or null when it is not one from $0.01 to $1,000.00.
// A single comma before one or two digits is a decimal comma; any other comma (a thousands
// separator, or beside a dot) is refused rather than guessed at.
export function parseTopupCents(amount: unknown): number | null {
  const typed = String(amount ?? '').trim();
  const t = /^\d+,\d{1,2}$/.test(typed) ? typed.replace(',', '.') : typed;
  if (!/^\d+(\.\d{1,2}0*)?$/.test(t)) return null;
  const value = Number(t);
  if (!Number.isFinite(value) || value < 0.01 || value > 1000) return null;
  return Math.round(value * 100);
}

// Dollars still missing to pay a price from the balance (0 when it suffices).
export function balanceShortfall(priceUsd: number, availableMinor: number): number {
  if (typeof priceUsd !== 'number' || !Number.isFinite(priceUsd) || priceUsd < 0) {
    throw new Error('Invalid plan price or account balance');
  }
  if (!Number.isSafeInteger(availableMinor) || availableMinor < 0) {
    throw new Error('Invalid plan price or account balance');
  }
  return Math.max(0, Math.round(priceUsd * 100) - availableMinor) / 100;
}

export const INVALID_CHECKOUT_LINK = 'The payment provider returned an invalid checkout link';

export function isHttpsLink(address: unknown): boolean {
  return typeof address === 'string' && address.startsWith('https://');
}

export function normaliseInvoice(raw: unknown): TopupInvoice {
  const item = asItem(raw);
  const invoice: TopupInvoice = {
    invoiceId: text(item.invoice_id),
    amountUsd: finiteOr(item.amount_usd, 0),
    currency: upper(item.currency, 'USD'),
    paymentUrl: text(item.payment_url),
    ...optionalText('expiresAt', item.expires_at),
  };
  if (present(item.amount_crypto)) invoice.amountCrypto = Number(item.amount_crypto);
  return invoice;
}

export async function createTopupInvoice(request: {
  amountUsd: unknown;
  provider: string;
  currency?: string;
}): Promise<TopupInvoice> {
  const cents = parseTopupCents(request.amountUsd);
  if (cents === null) throw new Error('Top-up amount must be between $0.01 and $1,000.00, in whole cents');
  const provider = (request.provider ?? '').trim().toLowerCase();
  if (!provider) throw new Error('Choose a payment provider');
  const currency = (request.currency ?? '').trim().toUpperCase() || 'USD';
  const reply = await panelJson<unknown>('/payments/create-invoice', {
    method: 'POST',
    body: JSON.stringify({ purpose: 'balance_topup', topup_amount_usd: cents / 100, provider, currency }),
  });
  const invoice = normaliseInvoice(reply);
  if (!isHttpsLink(invoice.paymentUrl)) throw new Error(INVALID_CHECKOUT_LINK);
  return invoice;
}

export async function checkInvoice(invoiceId: string): Promise<InvoiceStatus> {
  const id = (invoiceId ?? '').trim();
  if (!id) throw new Error('Invoice ID is required');
  const item = asItem(await panelJson<unknown>(`/payments/check/${encodeURIComponent(id)}`));
  return {
    invoiceId: text(item.invoice_id) || id,
    status: text(item.status) || 'pending',
    amountUsd: finiteOr(item.amount_usd, 0),
    currency: upper(item.currency, 'USD'),
    ...optionalText('createdAt', item.created_at),
    ...optionalText('expiresAt', item.expires_at),
  };
}

// A random version 4 UUID; getRandomValues works where randomUUID needs a secure context.
export function randomUuid(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// A money request that got no reply (cut by the time limit, or the connection failed): the panel
// may still have carried it out.
export function endedWithoutAnswer(failure: unknown): boolean {
  return failure instanceof TimeLimitError || failure instanceof TypeError;
}

export function newPurchaseRequestId(): string {
  return `app-${randomUuid()}`;
}

// The checks made before any request, also for a caller that records the purchase first.
export function checkPurchase(request: { planTier: string; durationDays: number }): { tier: string; days: number } {
  const tier = (request.planTier ?? '').trim();
  if (!tier) throw new Error('Choose a plan');
  const days = Math.trunc(Number(request.durationDays));
  if (!(days >= 7 && days <= 3650)) throw new Error('Invalid subscription duration');
  return { tier, days };
}

export async function purchaseWithBalance(request: {
  planTier: string;
  durationDays: number;
  promoCode?: string | null;
  requestId?: string;
  signal?: AbortSignal;
}): Promise<BalancePurchaseResult> {
  const { tier, days } = checkPurchase(request);
  const promo = (request.promoCode ?? '').trim();
  const requestId = (request.requestId ?? '').trim() || newPurchaseRequestId();
  const item = asItem(
    await panelJson<unknown>('/payments/balance/purchase', {
      method: 'POST',
      body: JSON.stringify({ plan_tier: tier, duration_days: days, promo_code: promo || null, request_id: requestId }),
      ...(request.signal ? { signal: request.signal } : {}),
    }),
  );
  return { status: text(item.status) || 'completed', invoiceId: text(item.invoice_id), balance: normaliseBalance(item.balance) };
}
