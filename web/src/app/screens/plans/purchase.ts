import {
  checkPurchase,
  endedWithoutAnswer,
  newPurchaseRequestId,
  panelReason,
  purchaseFailure,
  purchaseWithBalance,
  userFailureText,
  withTimeLimit,
  PANEL_CALL_LIMIT_MS,
  PanelHttpError,
  type BalancePurchaseResult,
  type PendingPurchase,
  type PlanOffer,
} from '@tessaline/core';
import { selectedPeriod } from './pricing';
import {
  forgetPurchases,
  keptPlanName,
  keptPurchaseOf,
  pendingPurchaseOf,
  purchaseConfirmedText,
  purchaseEnded,
  rememberPurchase,
} from './pendingPurchase';
import {
  isCurrentActivePlan,
  loadBilling,
  price,
  shortfallOf,
  topupPossible,
  type PlansState,
  type PurchaseConfirmation,
} from './plansState';

// Buying a plan period from the balance: the confirmation dialog and its sending.

// Opens the top-up dialog for a shortfall (the purchase road) — see the top-up actions.
export type OpenTopupForShortfall = (shortfall: number) => void;

// Not known to have ended: only ever sent again as itself, whatever the catalogue now offers.
function openKept(state: PlansState, kept: PendingPurchase): void {
  state.confirmError = PURCHASE_UNCONFIRMED;
  state.confirmation = {
    planId: kept.planId,
    planName: keptPlanName(state, kept),
    days: kept.days,
    priceUsd: kept.priceUsd,
    requestId: kept.requestId,
    isRenewal: kept.isRenewal,
  };
}

// "Check again" beside the cards the kept purchase holds back.
export function checkKeptPurchase(state: PlansState): void {
  if (state.busy || !state.purchasesLoaded || !state.pricesLoaded) return;
  const kept = keptPurchaseOf(state);
  if (kept) openKept(state, kept);
}

export function startPurchase(state: PlansState, plan: PlanOffer, openForShortfall: OpenTopupForShortfall): void {
  if (state.busy || !state.pendingLoaded || !state.purchasesLoaded || !state.pricesLoaded) return;
  const period = selectedPeriod(plan, state.periodChoice);
  if (!period) return;
  const pending = pendingPurchaseOf(state, plan.id, period.days);
  if (pending) {
    openKept(state, pending);
    return;
  }
  // nothing else is bought, nor a top-up for it offered, while a purchase's outcome is unknown
  if (keptPurchaseOf(state)) return;
  if (period.priceUsd <= 0) return;
  const shortfall = shortfallOf(state, period);
  if (shortfall > 0) {
    state.statusMessage = `Your balance is ${price(state, shortfall)} short. Add funds to continue.`;
    if (topupPossible(state)) openForShortfall(shortfall);
    return;
  }
  state.confirmError = '';
  state.confirmation = {
    planId: plan.id,
    planName: plan.name,
    days: period.days,
    priceUsd: period.priceUsd,
    requestId: newPurchaseRequestId(),
    isRenewal: isCurrentActivePlan(state, plan),
  };
}

export const PURCHASE_CHECK = {
  pauseMs: 1000,
  limitMs: PANEL_CALL_LIMIT_MS,
};
export const PURCHASE_UNCONFIRMED =
  'The payment is not confirmed yet. Press Pay to check again: it is sent again as the same payment.';

// A purchase without an answer may have been carried out: it is only ever sent again with its
// own request id. One limit covers the first sending and every resend.
async function sendPurchase(state: PlansState, confirmation: PurchaseConfirmation): Promise<BalancePurchaseResult> {
  try {
    return await withTimeLimit('The panel', PURCHASE_CHECK.limitMs, async (signal) => {
      for (;;) {
        try {
          return await purchaseWithBalance({
            planTier: confirmation.planId,
            durationDays: confirmation.days,
            requestId: confirmation.requestId,
            signal,
          });
        } catch (failure) {
          if (!endedWithoutAnswer(failure) || signal.aborted || state.gone) throw failure;
          state.confirmChecking = true;
          await new Promise((resolve) => setTimeout(resolve, PURCHASE_CHECK.pauseMs));
          if (signal.aborted) throw failure;
        }
      }
    });
  } catch (failure) {
    // an answer that could not be read is no answer either, and one that leaves the outcome open
    // without a reason of the panel's own (a proxy's 5xx, an ended session) must not read as if
    // the payment had not been made
    const unexplained =
      failure instanceof PanelHttpError && purchaseFailure(failure) === 'unknown' && panelReason(failure) === null;
    throw endedWithoutAnswer(failure) || failure instanceof SyntaxError || unexplained ? new Error(PURCHASE_UNCONFIRMED) : failure;
  }
}

export async function confirmPurchase(state: PlansState): Promise<void> {
  const confirmation = state.confirmation;
  if (!confirmation || state.busy || !state.pricesLoaded) return;
  state.busy = true;
  state.statusMessage = '';
  state.confirmError = '';
  const { requestId } = confirmation;
  try {
    checkPurchase({ planTier: confirmation.planId, durationDays: confirmation.days });
    // recorded before it is sent, so that a restart in the middle still knows it
    if (!state.pendingPurchases.purchases.some((p) => p.requestId === requestId)) {
      await rememberPurchase(state, {
        planId: confirmation.planId,
        planName: confirmation.planName,
        days: confirmation.days,
        requestId,
        priceUsd: confirmation.priceUsd,
        isRenewal: confirmation.isRenewal,
        sentAt: Date.now(),
        balanceMinor: state.balance?.availableMinor ?? 0,
        expiry: state.subscription?.expiry_date ?? null,
      });
    }
    const result = await sendPurchase(state, confirmation);
    await purchaseEnded(state, requestId, result.balance.availableMinor);
    state.confirmation = null;
    state.statusMessage = purchaseConfirmedText(confirmation.isRenewal);
    try {
      await loadBilling(state);
    } catch {
      state.statusMessage = 'Payment confirmed. Refresh this page to load your updated plan.';
    }
  } catch (failure) {
    // A refusal has ended it. Otherwise it stays recorded; the dialog keeps the same request id.
    if (purchaseFailure(failure) === 'refused') await forgetPurchases(state, [requestId]);
    state.confirmError = userFailureText(failure, 'Please try again.');
  } finally {
    state.confirmChecking = false;
    state.busy = false;
  }
}

export function dropConfirmation(state: PlansState): void {
  if (state.busy) return;
  state.confirmation = null;
}
