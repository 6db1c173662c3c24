import { endedWithoutAnswer } from './payments';
import { httpStatusOf } from '../errors';
import { KEYS } from '../storage';
import { PANEL_CALL_LIMIT_MS } from '../timeLimit';
import type { AccountBalance } from './payments';
import type { SubscriptionInfo } from '../subscription';

// A balance purchase whose outcome is not known: it was sent and got no answer, or a 5xx one. It
// is kept (with what the account looked like when it was sent) so that buying the same plan and
// period again sends it again under its own request id, never as a second purchase.
export interface PendingPurchase {
  planId: string;
  // as the catalogue named it when it was sent: the plan may leave the catalogue meanwhile
  planName?: string;
  days: number;
  requestId: string;
  priceUsd: number;
  isRenewal: boolean;
  sentAt: number;
  balanceMinor: number;
  expiry: string | null;
  // when it was last sent (the first sending when absent)
  lastSentAt?: number;
  // the panel's text when it refused its last sending, which was not its first
  refusal?: string;
  // an extension kept while automatic renewal was on: a read can no longer tell it from a renewal
  renewalSeen?: boolean;
}

export interface PendingPurchases {
  version: 1;
  purchases: PendingPurchase[];
}

export type PurchaseFailure = 'refused' | 'unknown';
// What an answer to a sending after the first tells: the panel still carrying out an earlier one,
// a refusal (which does not show the earlier one was refused), or nothing.
export type ResendFailure = 'working' | 'refused' | 'unknown';

export const PENDING_PURCHASE_PREFIX = `${KEYS.pendingBalancePurchase}.`;
export const UNREADABLE_PURCHASE = 'Saved payment could not be read. Please contact Help Desk.';

export function pendingPurchasesKey(userId: string): string {
  return PENDING_PURCHASE_PREFIX + userId;
}

export function emptyPendingPurchases(): PendingPurchases {
  return { version: 1, purchases: [] };
}

function entryOf(value: unknown): PendingPurchase {
  const raw = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  if (
    !raw ||
    !text(raw.planId) ||
    !text(raw.requestId) ||
    !Number.isInteger(raw.days) ||
    !finite(raw.priceUsd) ||
    typeof raw.isRenewal !== 'boolean' ||
    !finite(raw.sentAt) ||
    !Number.isSafeInteger(raw.balanceMinor) ||
    (raw.expiry !== null && typeof raw.expiry !== 'string')
  ) {
    throw new Error(UNREADABLE_PURCHASE);
  }
  if (raw.planName !== undefined && typeof raw.planName !== 'string') throw new Error(UNREADABLE_PURCHASE);
  if (raw.lastSentAt !== undefined && !finite(raw.lastSentAt)) throw new Error(UNREADABLE_PURCHASE);
  if (raw.refusal !== undefined && typeof raw.refusal !== 'string') throw new Error(UNREADABLE_PURCHASE);
  if (raw.renewalSeen !== undefined && typeof raw.renewalSeen !== 'boolean') throw new Error(UNREADABLE_PURCHASE);
  const planName = text(raw.planName);
  const refusal = text(raw.refusal);
  return {
    planId: text(raw.planId),
    ...(planName ? { planName } : {}),
    days: raw.days as number,
    requestId: text(raw.requestId),
    priceUsd: raw.priceUsd as number,
    isRenewal: raw.isRenewal,
    sentAt: raw.sentAt as number,
    balanceMinor: raw.balanceMinor as number,
    expiry: raw.expiry as string | null,
    ...(raw.lastSentAt !== undefined ? { lastSentAt: raw.lastSentAt as number } : {}),
    ...(refusal ? { refusal } : {}),
    ...(raw.renewalSeen === true ? { renewalSeen: true } : {}),
  };
}

// A record that cannot be read is an error rather than an empty list: a purchase it held could
// otherwise be bought again as a new one.
export function parsePendingPurchases(text: string | null | undefined): PendingPurchases {
  if (text === null || text === undefined || text.trim() === '') return emptyPendingPurchases();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(UNREADABLE_PURCHASE);
  }
  const record = value && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  if (!record || record.version !== 1 || !Array.isArray(record.purchases)) throw new Error(UNREADABLE_PURCHASE);
  return { version: 1, purchases: record.purchases.map(entryOf) };
}

// The purchase that holds back every other one until it ends: how a panel treats a plan bought
// while another is still being carried out is not known, so nothing else is sent meanwhile.
export function keptPurchase(record: PendingPurchases): PendingPurchase | undefined {
  return record.purchases[0];
}

// One purchase per plan and period: that is what buying it again looks up.
export function pendingPurchaseFor(record: PendingPurchases, planId: string, days: number): PendingPurchase | undefined {
  return record.purchases.find((p) => p.planId === planId && p.days === days);
}

export function addPendingPurchase(record: PendingPurchases, purchase: PendingPurchase): PendingPurchases {
  const others = record.purchases.filter(
    (p) => p.requestId !== purchase.requestId && !(p.planId === purchase.planId && p.days === purchase.days),
  );
  return { version: 1, purchases: [...others, purchase] };
}

export function removePendingPurchases(record: PendingPurchases, requestIds: Iterable<string>): PendingPurchases {
  const gone = new Set(requestIds);
  return { version: 1, purchases: record.purchases.filter((p) => !gone.has(p.requestId)) };
}

// An answered purchase ends; the others must from now on show their own charge below the balance
// it left, or a read would take its charge and its period for theirs.
export function purchaseAnswered(record: PendingPurchases, requestId: string, balanceAfterMinor: number): PendingPurchases {
  const after = Number.isFinite(balanceAfterMinor) ? Math.floor(balanceAfterMinor) : 0;
  return {
    version: 1,
    purchases: record.purchases
      .filter((p) => p.requestId !== requestId)
      .map((p) => ({ ...p, balanceMinor: Math.min(p.balanceMinor, after) })),
  };
}

// Answers given before the purchase is looked at: a session that ended, a request that came too
// slowly or too often. They say nothing of an earlier sending of it.
const NOT_LOOKED_AT = new Set([401, 408, 429]);

// What a failed send tells of the purchase: refused by the panel (a 4xx answer to it), or unknown
// (no answer, a 5xx answer — a proxy's included —, an answer that could not be read, or one that
// did not look at it).
export function purchaseFailure(failure: unknown): PurchaseFailure {
  if (endedWithoutAnswer(failure)) return 'unknown';
  const status = httpStatusOf(failure);
  return status !== null && status >= 400 && status < 500 && !NOT_LOOKED_AT.has(status) ? 'refused' : 'unknown';
}

// Answers of a panel that locks a request id while it carries it out, to a repeat of it.
const STILL_WORKING = new Set([409, 423, 425]);

// What a failed sending after the first tells of the purchase. How the panel treats a repeated
// request id is not known: it may check the balance or the plan before it looks the id up.
export function resendFailure(failure: unknown): ResendFailure {
  if (purchaseFailure(failure) === 'unknown') return 'unknown';
  const status = httpStatusOf(failure);
  return status !== null && STILL_WORKING.has(status) ? 'working' : 'refused';
}

// A purchase about to be sent again: at the price the panel now charges (a request carries no
// amount) when that is known, with any earlier refusal dropped until this sending is answered.
export function purchaseResent(
  record: PendingPurchases,
  requestId: string,
  { priceUsd, sentAt }: { priceUsd: number | null; sentAt: number },
): PendingPurchases {
  return {
    version: 1,
    purchases: record.purchases.map((p) => {
      if (p.requestId !== requestId) return p;
      const { refusal: _dropped, ...rest } = p;
      return { ...rest, ...(priceUsd !== null ? { priceUsd } : {}), lastSentAt: sentAt };
    }),
  };
}

// A sending after the first refused: kept, with the panel's text and when it was sent.
export function purchaseRefused(record: PendingPurchases, requestId: string, refusal: string, sentAt: number): PendingPurchases {
  return {
    version: 1,
    purchases: record.purchases.map((p) => (p.requestId === requestId ? { ...p, refusal, lastSentAt: sentAt } : p)),
  };
}

// Kept extensions seen while automatic renewal is on: from then on a read cannot end them.
export function renewalSeenBy(record: PendingPurchases, subscription: SubscriptionInfo | null): PendingPurchases {
  if (subscription?.auto_renew !== true || !record.purchases.some((p) => p.isRenewal && !p.renewalSeen)) return record;
  return { version: 1, purchases: record.purchases.map((p) => (p.isRenewal ? { ...p, renewalSeen: true } : p)) };
}

const DAY_MS = 86_400_000;
// the page's and the panel's clocks may differ this much
const CLOCK_SLACK_MS = 3_600_000;

// An automatic renewal at expiry moves the expiry and takes the price just as an extension does
// (one of a longer period looks like a shorter extension too), so once one has been on while the
// extension is kept a read cannot tell the extension from it: it ends by an answer.
export function readCanShow(purchase: PendingPurchase, subscription: SubscriptionInfo | null): boolean {
  return !(purchase.isRenewal && (subscription?.auto_renew === true || purchase.renewalSeen === true));
}

// A read shows the purchase carried out when the plan is its tier, the expiry has moved by its
// period (from the old expiry for an extension, else from when it was sent) and the balance is
// down by its price. A read that does not show both proves nothing: the purchase may still land.
export function purchaseCarriedOut(
  purchase: PendingPurchase,
  subscription: SubscriptionInfo | null,
  balance: AccountBalance | null,
): boolean {
  if (!subscription || !balance || subscription.tier !== purchase.planId || !subscription.expiry_date) return false;
  if (!readCanShow(purchase, subscription)) return false;
  const expiry = Date.parse(subscription.expiry_date);
  const before = purchase.isRenewal && purchase.expiry !== null ? Date.parse(purchase.expiry) : purchase.sentAt;
  if (!Number.isFinite(expiry) || !Number.isFinite(before)) return false;
  if (expiry < before + purchase.days * DAY_MS - CLOCK_SLACK_MS) return false;
  return balance.availableMinor <= purchase.balanceMinor - Math.round(purchase.priceUsd * 100);
}

// The purchases a read shows carried out. Two of one plan cannot be told apart by a read (either
// could have moved the expiry), so those end only by an answer.
export function purchasesCarriedOut(
  record: PendingPurchases,
  subscription: SubscriptionInfo | null,
  balance: AccountBalance | null,
): PendingPurchase[] {
  return record.purchases.filter(
    (p) =>
      record.purchases.every((other) => other === p || other.planId !== p.planId) &&
      purchaseCarriedOut(p, subscription, balance),
  );
}

function sameExpiry(a: string | null, b: string | null): boolean {
  if (a === null || b === null) return a === b;
  const [x, y] = [Date.parse(a), Date.parse(b)];
  return Number.isFinite(x) && Number.isFinite(y) ? x === y : a === b;
}

// A refused purchase ends when a read made after any sending of it could have been carried out
// (the panel's call limit after the last one) still shows the balance and expiry it was sent
// with. A read sooner, or one showing either changed, proves nothing.
export function purchaseRefusalStands(
  purchase: PendingPurchase,
  subscription: SubscriptionInfo | null,
  balance: AccountBalance | null,
  readAt: number,
): boolean {
  if (!purchase.refusal || !subscription || !balance) return false;
  if (!(readAt > (purchase.lastSentAt ?? purchase.sentAt) + PANEL_CALL_LIMIT_MS)) return false;
  return balance.availableMinor === purchase.balanceMinor && sameExpiry(subscription.expiry_date, purchase.expiry);
}
