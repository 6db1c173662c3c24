import { describe, expect, it } from 'vitest';
import { DeviceNotAuthorizedError, PanelHttpError } from '../errors';
import { TimeLimitError } from '../timeLimit';
import type { SubscriptionInfo } from '../subscription';
import type { AccountBalance } from './payments';
import {
  UNREADABLE_PURCHASE,
  addPendingPurchase,
  keptPurchase,
  parsePendingPurchases,
  pendingPurchaseFor,
  pendingPurchasesKey,
  purchaseAnswered,
  purchaseCarriedOut,
  purchaseFailure,
  purchaseRefusalStands,
  purchaseRefused,
  purchaseResent,
  purchasesCarriedOut,
  readCanShow,
  removePendingPurchases,
  renewalSeenBy,
  resendFailure,
  type PendingPurchase,
} from './pendingPurchases';

const DAY = 86_400_000;
const SENT = Date.parse('2030-03-01T12:00:00Z');
const OLD_EXPIRY = '2030-03-10T00:00:00Z';

const basic: PendingPurchase = {
  planId: 'basic',
  days: 30,
  requestId: 'app-1',
  priceUsd: 4.99,
  isRenewal: false,
  sentAt: SENT,
  balanceMinor: 2000,
  expiry: null,
};

function read(tier: string, expiryMs: number, availableMinor: number, renewalDays: number | null = null): [SubscriptionInfo, AccountBalance] {
  const sub = {
    tier,
    name: null,
    status: 'active',
    expiry_date: new Date(expiryMs).toISOString(),
    auto_renew: renewalDays !== null,
    auto_renew_source: renewalDays !== null ? 'balance' : null,
    auto_renew_duration_days: renewalDays,
    max_devices: 3,
    is_expired: false,
  } satisfies SubscriptionInfo;
  return [sub, { enabled: true, currency: 'USD', availableMinor, transactions: [] }];
}

describe('the stored purchases whose outcome is unknown', () => {
  it('are kept per account, one per plan and period', () => {
    expect(pendingPurchasesKey('7')).toBe('zvk.pendingBalancePurchase.7');
    let record = parsePendingPurchases(null);
    record = addPendingPurchase(record, basic);
    record = addPendingPurchase(record, { ...basic, days: 90, requestId: 'app-2' });
    // the same plan and period again replaces the earlier entry
    record = addPendingPurchase(record, { ...basic, requestId: 'app-3' });
    expect(record.purchases.map((p) => p.requestId)).toEqual(['app-2', 'app-3']);
    expect(pendingPurchaseFor(record, 'basic', 30)?.requestId).toBe('app-3');
    expect(pendingPurchaseFor(record, 'pro', 30)).toBeUndefined();
    const stored = parsePendingPurchases(JSON.stringify(record));
    expect(stored).toEqual(record);
    // the plan's name is kept for when the plan leaves the catalogue; records without it still read
    const named = addPendingPurchase(record, { ...basic, planName: ' Basic ', requestId: 'app-4', days: 365 });
    expect(parsePendingPurchases(JSON.stringify(named)).purchases.map((p) => p.planName)).toEqual([undefined, undefined, 'Basic']);
    // the earliest kept holds back the others
    expect(keptPurchase(named)?.requestId).toBe('app-2');
    expect(keptPurchase(parsePendingPurchases(null))).toBeUndefined();
    expect(removePendingPurchases(stored, ['app-3']).purchases.map((p) => p.requestId)).toEqual(['app-2']);
  });

  it.each([
    ['not JSON', '{'],
    ['another version', JSON.stringify({ version: 2, purchases: [] })],
    ['no list', JSON.stringify({ version: 1 })],
    ['an entry without its request id', JSON.stringify({ version: 1, purchases: [{ ...basic, requestId: ' ' }] })],
    ['an entry with a period that is text', JSON.stringify({ version: 1, purchases: [{ ...basic, days: '30' }] })],
    ['an entry without its balance', JSON.stringify({ version: 1, purchases: [{ ...basic, balanceMinor: undefined }] })],
    ['an entry whose plan name is not text', JSON.stringify({ version: 1, purchases: [{ ...basic, planName: 7 }] })],
    ['an entry whose last sending is text', JSON.stringify({ version: 1, purchases: [{ ...basic, lastSentAt: 'now' }] })],
    ['an entry whose refusal is not text', JSON.stringify({ version: 1, purchases: [{ ...basic, refusal: 402 }] })],
    ['an entry whose renewal mark is not a flag', JSON.stringify({ version: 1, purchases: [{ ...basic, renewalSeen: 'yes' }] })],
  ])('a record with %s is not read as empty', (_name, text) => {
    // an unreadable record could hide a purchase that would then be bought as a new one
    expect(() => parsePendingPurchases(text)).toThrow(UNREADABLE_PURCHASE);
  });

  it.each([
    ['no answer within the limit', new TimeLimitError('The panel', 20000), 'unknown'],
    ['a broken connection', new TypeError('Failed to fetch'), 'unknown'],
    ['an answer that could not be read', new SyntaxError('Unexpected end of JSON input'), 'unknown'],
    ['500', new PanelHttpError(500, '/p', '', 'HTTP 500'), 'unknown'],
    ["a proxy's 502", new PanelHttpError(502, '/p', '<html>', 'HTTP 502'), 'unknown'],
    ["a proxy's 504", new PanelHttpError(504, '/p', '', 'HTTP 504'), 'unknown'],
    ['400', new PanelHttpError(400, '/p', '', 'HTTP 400'), 'refused'],
    ['an ended session (401), given before the purchase is looked at', new PanelHttpError(401, '/p', '', 'HTTP 401'), 'unknown'],
    ['408', new PanelHttpError(408, '/p', '', 'HTTP 408'), 'unknown'],
    ['429', new PanelHttpError(429, '/p', '', 'HTTP 429'), 'unknown'],
    ['402', new PanelHttpError(402, '/p', '', 'HTTP 402'), 'refused'],
    ['a device not authorised', new DeviceNotAuthorizedError('PC'), 'refused'],
    ['422', new PanelHttpError(422, '/p', '', 'HTTP 422'), 'refused'],
  ])('a send that ended with %s is %s', (_name, failure, kind) => {
    expect(purchaseFailure(failure)).toBe(kind);
  });

  const cases: Array<{ name: string; purchase: PendingPurchase; read: [SubscriptionInfo, AccountBalance]; done: boolean }> = [
    { name: 'a new plan: expiry a period after the sending, balance down by the price', purchase: basic, read: read('basic', SENT + 30 * DAY + 25_000, 1501), done: true },
    { name: 'a new plan with more spent meanwhile', purchase: basic, read: read('basic', SENT + 30 * DAY, 1000), done: true },
    { name: 'an extension: a period after the old expiry', purchase: { ...basic, isRenewal: true, expiry: OLD_EXPIRY }, read: read('basic', Date.parse(OLD_EXPIRY) + 30 * DAY, 1501), done: true },
    { name: 'a panel clock a few minutes behind', purchase: basic, read: read('basic', SENT + 30 * DAY - 300_000, 1501), done: true },
    { name: 'not carried out yet', purchase: basic, read: read('trial', SENT + 5 * DAY, 2000), done: false },
    { name: 'the expiry moved but the balance did not', purchase: basic, read: read('basic', SENT + 30 * DAY, 2000), done: false },
    { name: 'the balance down but the expiry did not move', purchase: { ...basic, isRenewal: true, expiry: OLD_EXPIRY }, read: read('basic', Date.parse(OLD_EXPIRY), 1501), done: false },
    { name: 'an extension moved by less than its period', purchase: { ...basic, isRenewal: true, expiry: OLD_EXPIRY }, read: read('basic', SENT + 30 * DAY, 1501), done: false },
    { name: 'another plan', purchase: basic, read: read('pro', SENT + 30 * DAY, 1501), done: false },
    // a renewal at expiry moves the expiry and takes the price as the extension would
    { name: 'an extension while renewal of its period is on', purchase: { ...basic, isRenewal: true, expiry: OLD_EXPIRY }, read: read('basic', Date.parse(OLD_EXPIRY) + 30 * DAY, 1501, 30), done: false },
    { name: 'an extension while renewal of a longer period is on', purchase: { ...basic, isRenewal: true, expiry: OLD_EXPIRY }, read: read('basic', Date.parse(OLD_EXPIRY) + 90 * DAY, 651, 90), done: false },
    { name: 'a new plan while renewal of the old one is on', purchase: basic, read: read('basic', SENT + 30 * DAY, 1501, 30), done: true },
  ];
  it.each(cases)('a read shows it carried out: $name → $done', ({ purchase, read: [sub, balance], done }) => {
    expect(purchaseCarriedOut(purchase, sub, balance)).toBe(done);
  });

  it('a read ends neither of two purchases of one plan, and a purchase of another plan only by its own plan', () => {
    const [sub, balance] = read('basic', SENT + 90 * DAY, 0);
    const two = { version: 1 as const, purchases: [basic, { ...basic, days: 90, requestId: 'app-2', priceUsd: 13.49 }] };
    expect(purchasesCarriedOut(two, sub, balance)).toEqual([]);
    const mixed = { version: 1 as const, purchases: [basic, { ...basic, planId: 'pro', requestId: 'app-3' }] };
    expect(purchasesCarriedOut(mixed, sub, balance).map((p) => p.requestId)).toEqual(['app-1']);
    expect(purchasesCarriedOut(mixed, null, balance)).toEqual([]);
  });

  it('a purchase answered meanwhile is not taken for one still unknown', () => {
    // one month without an answer, then three months of the same plan bought and answered
    const threeMonths = { ...basic, days: 90, requestId: 'app-2', priceUsd: 13.49 };
    const record = purchaseAnswered(addPendingPurchase(addPendingPurchase(parsePendingPurchases(null), basic), threeMonths), 'app-2', 651);
    expect(record.purchases.map((p) => [p.requestId, p.balanceMinor])).toEqual([['app-1', 651]]);
    // its charge and its period alone do not end the month
    expect(purchasesCarriedOut(record, ...read('basic', SENT + 90 * DAY, 651))).toEqual([]);
    // the month carried out as well does
    expect(purchasesCarriedOut(record, ...read('basic', SENT + 120 * DAY, 152)).map((p) => p.requestId)).toEqual(['app-1']);
    // an answer without a balance leaves the others to be ended by their own answer only
    expect(purchaseAnswered(record, 'app-9', Number.NaN).purchases[0].balanceMinor).toBe(0);
  });

  it.each([
    ['409 (the id locked while the panel carries it out)', 409, 'working'],
    ['423', 423, 'working'],
    ['425', 425, 'working'],
    ['402 (a balance checked before the id is looked up)', 402, 'refused'],
    ['404', 404, 'refused'],
    ['422', 422, 'refused'],
    ['400', 400, 'refused'],
    ['401', 401, 'unknown'],
    ['429', 429, 'unknown'],
    ['500', 500, 'unknown'],
  ])('a sending after the first answered %s is %s', (_name, status, kind) => {
    expect(resendFailure(new PanelHttpError(status, '/p', '{"detail":"x"}', `HTTP ${status}`))).toBe(kind);
  });

  it('a sending after the first takes the price it is sent at and drops an earlier refusal until it is answered', () => {
    const record = { version: 1 as const, purchases: [{ ...basic, refusal: 'Insufficient balance', lastSentAt: SENT + 1 }] };
    const resent = purchaseResent(record, 'app-1', { priceUsd: 7.99, sentAt: SENT + 60_000 });
    expect(resent.purchases[0]).toEqual({ ...basic, priceUsd: 7.99, lastSentAt: SENT + 60_000 });
    // a price the catalogue no longer lists leaves the recorded one
    expect(purchaseResent(record, 'app-1', { priceUsd: null, sentAt: SENT + 2 }).purchases[0].priceUsd).toBe(4.99);
    const refused = purchaseRefused(resent, 'app-1', 'Unknown plan', SENT + 61_000);
    expect(parsePendingPurchases(JSON.stringify(refused)).purchases[0]).toEqual({ ...resent.purchases[0], refusal: 'Unknown plan', lastSentAt: SENT + 61_000 });
    expect(purchaseRefused(resent, 'app-9', 'x', 0)).toEqual(resent);
  });

  const LIMIT = 20_000;
  const refusedBasic = { ...basic, refusal: 'Insufficient balance', lastSentAt: SENT + 60_000 };
  const refusals: Array<{ name: string; purchase: PendingPurchase; read: [SubscriptionInfo, AccountBalance]; readAt: number; stands: boolean }> = [
    { name: 'a read after the limit, balance and expiry as sent', purchase: { ...refusedBasic, expiry: OLD_EXPIRY }, read: read('trial', Date.parse(OLD_EXPIRY), 2000), readAt: SENT + 60_000 + LIMIT + 1, stands: true },
    { name: 'a read at the limit', purchase: { ...refusedBasic, expiry: OLD_EXPIRY }, read: read('trial', Date.parse(OLD_EXPIRY), 2000), readAt: SENT + 60_000 + LIMIT, stands: false },
    { name: 'a read after the first sending’s limit but not the last', purchase: { ...refusedBasic, expiry: OLD_EXPIRY }, read: read('trial', Date.parse(OLD_EXPIRY), 2000), readAt: SENT + LIMIT + 1000, stands: false },
    { name: 'the balance down', purchase: { ...refusedBasic, expiry: OLD_EXPIRY }, read: read('trial', Date.parse(OLD_EXPIRY), 1501), readAt: SENT + 120_000, stands: false },
    { name: 'the balance topped up', purchase: { ...refusedBasic, expiry: OLD_EXPIRY }, read: read('trial', Date.parse(OLD_EXPIRY), 3000), readAt: SENT + 120_000, stands: false },
    { name: 'the expiry moved', purchase: { ...refusedBasic, expiry: OLD_EXPIRY }, read: read('basic', Date.parse(OLD_EXPIRY) + 30 * DAY, 2000), readAt: SENT + 120_000, stands: false },
    { name: 'the same expiry written another way', purchase: { ...refusedBasic, expiry: '2030-03-10T00:00:00.000Z' }, read: read('trial', Date.parse(OLD_EXPIRY), 2000), readAt: SENT + 120_000, stands: true },
    { name: 'no refusal (no answer to the last sending)', purchase: { ...basic, expiry: OLD_EXPIRY, lastSentAt: SENT }, read: read('trial', Date.parse(OLD_EXPIRY), 2000), readAt: SENT + 120_000, stands: false },
  ];
  it.each(refusals)('a refused purchase ends by a read: $name → $stands', ({ purchase, read: [sub, balance], readAt, stands }) => {
    expect(purchaseRefusalStands(purchase, sub, balance, readAt)).toBe(stands);
  });

  it('a kept extension seen while automatic renewal is on is never ended by a read, even once renewal is off', () => {
    const extension = { ...basic, isRenewal: true, expiry: OLD_EXPIRY };
    const record = { version: 1 as const, purchases: [extension, { ...basic, planId: 'pro', requestId: 'app-2' }] };
    const [renewing] = read('basic', Date.parse(OLD_EXPIRY), 2000, 30);
    expect(renewalSeenBy(record, read('basic', Date.parse(OLD_EXPIRY), 2000)[0])).toBe(record);
    const seen = renewalSeenBy(record, renewing);
    expect(seen.purchases.map((p) => p.renewalSeen)).toEqual([true, undefined]);
    expect(renewalSeenBy(seen, renewing)).toBe(seen);
    // renewed at expiry and switched off: the read looks as the extension would
    const [off, balance] = read('basic', Date.parse(OLD_EXPIRY) + 30 * DAY, 1501);
    expect(purchaseCarriedOut(extension, off, balance)).toBe(true);
    expect(purchaseCarriedOut(parsePendingPurchases(JSON.stringify(seen)).purchases[0], off, balance)).toBe(false);
    expect(readCanShow(seen.purchases[0], off)).toBe(false);
  });
});
