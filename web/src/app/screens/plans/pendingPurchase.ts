import {
  addPendingPurchase,
  keptPurchase,
  parsePendingPurchases,
  pendingPurchaseFor,
  pendingPurchasesKey,
  purchaseAnswered,
  purchaseRefusalStands,
  purchaseRefused,
  purchaseResent,
  purchasesCarriedOut,
  removePendingPurchases,
  renewalSeenBy,
  userFailureText,
  type PendingPurchase,
  type PendingPurchases,
} from '@tessaline/core';
import { desktopSecureStorage } from '../../seams/secureStorage';
import type { PlansState } from './plansState';

// The purchases of this account whose outcome is not known, kept in the protected store beside
// the pending checkouts, so that leaving the screen or restarting the page does not turn one
// into a new purchase.

export function purchaseConfirmedText(isRenewal: boolean): string {
  return isRenewal ? 'Payment confirmed. Your plan has been extended.' : 'Payment confirmed. Your plan has been activated.';
}

export function pendingPurchaseOf(state: PlansState, planId: string, days: number): PendingPurchase | undefined {
  return pendingPurchaseFor(state.pendingPurchases, planId, days);
}

// The purchase of unknown outcome that every other purchase waits for.
export function keptPurchaseOf(state: PlansState): PendingPurchase | undefined {
  return keptPurchase(state.pendingPurchases);
}

export function keptPlanName(state: PlansState, purchase: PendingPurchase): string {
  return state.plans.find((plan) => plan.id === purchase.planId)?.name ?? purchase.planName ?? purchase.planId;
}

export const ANOTHER_PURCHASE_KEPT = 'Another payment is being checked. Check it before buying another plan.';

// Read, change and write back the stored record, so that a screen left while its purchase was
// under way and the next one do not undo each other's changes: one change at a time, or a read
// and its write could straddle another's.
let updates: Promise<unknown> = Promise.resolve();

function updatePurchases(state: PlansState, change: (record: PendingPurchases) => PendingPurchases): Promise<void> {
  const run = updates.then(() => applyChange(state, change));
  updates = run.catch(() => {});
  return run;
}

async function applyChange(state: PlansState, change: (record: PendingPurchases) => PendingPurchases): Promise<void> {
  if (!state.userId) {
    state.pendingPurchases = change(state.pendingPurchases);
    return;
  }
  const key = pendingPurchasesKey(state.userId);
  const record = change(parsePendingPurchases(await desktopSecureStorage.getItem(key)));
  await desktopSecureStorage.setItem(key, JSON.stringify(record));
  state.pendingPurchases = record;
}

// Before it is sent: a purchase that cannot be recorded is not sent, nor one made while another
// is kept (by this visit or one left with its purchase under way).
export function rememberPurchase(state: PlansState, purchase: PendingPurchase): Promise<void> {
  return updatePurchases(state, (record) => {
    if (keptPurchase(record)) {
      state.pendingPurchases = record;
      throw new Error(ANOTHER_PURCHASE_KEPT);
    }
    return addPendingPurchase(record, purchase);
  });
}

// A change this visit must know of even when the stored record cannot take it.
async function changeKept(state: PlansState, change: (record: PendingPurchases) => PendingPurchases): Promise<void> {
  try {
    await updatePurchases(state, change);
  } catch {
    state.pendingPurchases = change(state.pendingPurchases);
  }
}

// An answer to a send of this purchase: it has ended, with the balance it left.
export function purchaseEnded(state: PlansState, requestId: string, balanceAfterMinor: number): Promise<void> {
  return changeKept(state, (record) => purchaseAnswered(record, requestId, balanceAfterMinor));
}

// A kept purchase about to be sent again, at today's price when the catalogue lists it.
export function keepResent(state: PlansState, requestId: string, priceUsd: number | null, sentAt: number): Promise<void> {
  return changeKept(state, (record) => purchaseResent(record, requestId, { priceUsd, sentAt }));
}

// A refused sending after the first: it may still have been carried out from an earlier one.
export function keepRefused(state: PlansState, requestId: string, refusal: string, sentAt: number): Promise<void> {
  return changeKept(state, (record) => purchaseRefused(record, requestId, refusal, sentAt));
}

// Automatic renewal seen on: the kept extensions end by an answer only, even once it is off.
export async function noteRenewal(state: PlansState): Promise<void> {
  if (renewalSeenBy(state.pendingPurchases, state.subscription) === state.pendingPurchases) return;
  const subscription = state.subscription;
  await changeKept(state, (record) => renewalSeenBy(record, subscription));
}

export function refusalEndedText(refusal: string): string {
  return `The payment was not made: the panel answered “${refusal}”.`;
}

export async function forgetPurchases(state: PlansState, requestIds: string[]): Promise<void> {
  try {
    await updatePurchases(state, (record) => removePendingPurchases(record, requestIds));
  } catch {
    // this visit still knows it ended; a later one sends it again as itself
    state.pendingPurchases = removePendingPurchases(state.pendingPurchases, requestIds);
  }
}

// After a read of the plan and the balance: a purchase it shows carried out has ended, and so
// has a refused one it shows was not.
export async function settlePurchasesByRead(state: PlansState): Promise<void> {
  if (!state.purchasesLoaded || !state.pricesLoaded) return;
  await noteRenewal(state);
  const { subscription, balance, readAt } = state;
  const ended = purchasesCarriedOut(state.pendingPurchases, subscription, balance);
  const refused = state.pendingPurchases.purchases.filter((p) => purchaseRefusalStands(p, subscription, balance, readAt));
  if (ended.length === 0 && refused.length === 0) return;
  const ids = [...ended, ...refused].map((p) => p.requestId);
  await forgetPurchases(state, ids);
  state.statusMessage =
    ended.length > 0
      ? purchaseConfirmedText(ended[ended.length - 1].isRenewal)
      : refusalEndedText(refused[refused.length - 1].refusal!);
  if (state.confirmation && ids.includes(state.confirmation.requestId)) state.confirmation = null;
}

// After the first load. A record that cannot be read keeps every purchase disabled.
export async function loadPendingPurchases(state: PlansState): Promise<void> {
  try {
    if (state.userId) {
      const text = await desktopSecureStorage.getItem(pendingPurchasesKey(state.userId));
      if (state.gone) return;
      state.pendingPurchases = parsePendingPurchases(text);
    }
    // each card shows the period whose payment is being checked rather than offer a new one
    for (const purchase of state.pendingPurchases.purchases) state.periodChoice[purchase.planId] = purchase.days;
    state.purchasesLoaded = true;
    await settlePurchasesByRead(state);
  } catch (failure) {
    state.statusMessage = userFailureText(failure, 'Please try again.');
  }
}
