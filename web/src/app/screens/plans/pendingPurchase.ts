import {
  addPendingPurchase,
  keptPurchase,
  parsePendingPurchases,
  pendingPurchaseFor,
  pendingPurchasesKey,
  purchaseAnswered,
  purchasesCarriedOut,
  removePendingPurchases,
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

// An answer to a send of this purchase: it has ended, with the balance it left.
export async function purchaseEnded(state: PlansState, requestId: string, balanceAfterMinor: number): Promise<void> {
  const change = (record: PendingPurchases) => purchaseAnswered(record, requestId, balanceAfterMinor);
  try {
    await updatePurchases(state, change);
  } catch {
    state.pendingPurchases = change(state.pendingPurchases);
  }
}

export async function forgetPurchases(state: PlansState, requestIds: string[]): Promise<void> {
  try {
    await updatePurchases(state, (record) => removePendingPurchases(record, requestIds));
  } catch {
    // this visit still knows it ended; a later one sends it again as itself
    state.pendingPurchases = removePendingPurchases(state.pendingPurchases, requestIds);
  }
}

// After a read of the plan and the balance: a purchase it shows carried out has ended.
export async function settlePurchasesByRead(state: PlansState): Promise<void> {
  if (!state.purchasesLoaded || !state.pricesLoaded) return;
  const ended = purchasesCarriedOut(state.pendingPurchases, state.subscription, state.balance);
  if (ended.length === 0) return;
  const ids = ended.map((p) => p.requestId);
  await forgetPurchases(state, ids);
  state.statusMessage = purchaseConfirmedText(ended[ended.length - 1].isRenewal);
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
