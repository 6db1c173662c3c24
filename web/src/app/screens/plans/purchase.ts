import {
  checkPurchase,
  endedWithoutAnswer,
  newPurchaseRequestId,
  panelReason,
  purchaseFailure,
  purchaseWithBalance,
  resendFailure,
  userFailureText,
  withTimeLimit,
  PANEL_CALL_LIMIT_MS,
  PanelHttpError,
  type BalancePurchaseResult,
  type PendingPurchase,
  type PlanOffer,
} from '@tessaline/core';
import { planPeriods, selectedPeriod } from './pricing';
import {
  forgetPurchases,
  keepRefused,
  keepResent,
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
  refreshBilling,
  shortfallOf,
  topupPossible,
  type PlansState,
  type PurchaseConfirmation,
} from './plansState';

// Buying a plan period from the balance: the confirmation dialog and its sending.

// Opens the top-up dialog for a shortfall (the purchase road) — see the top-up actions.
export type OpenTopupForShortfall = (shortfall: number) => void;

// What the panel charges today for a plan period, when the catalogue lists it: a request carries
// no amount, so a sending that reaches the panel for the first time is charged at that price.
function catalogPrice(state: PlansState, planId: string, days: number): number | null {
  const plan = state.plans.find((p) => p.id === planId);
  const period = plan ? planPeriods(plan).find((p) => p.days === days) : undefined;
  return period && period.priceUsd > 0 ? period.priceUsd : null;
}

// Not known to have ended: only ever sent again as itself, whatever the catalogue now offers.
function openKept(state: PlansState, kept: PendingPurchase): void {
  state.confirmError = kept.refusal ? refusedAgainText(kept.refusal) : PURCHASE_UNCONFIRMED;
  state.confirmation = {
    planId: kept.planId,
    planName: keptPlanName(state, kept),
    days: kept.days,
    priceUsd: catalogPrice(state, kept.planId, kept.days),
    keptPriceUsd: kept.priceUsd,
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
export const PANEL_STILL_WORKING =
  'The panel is still working on this payment. Check again in a moment: it is sent again as the same payment.';

export function refusedAgainText(refusal: string): string {
  return `The panel answered “${refusal}”. An earlier sending of this payment may still go through, so it stays being checked until your account shows it did not.`;
}

// Whether a purchase has been sent before the current sending, and when that sending left.
interface Sending {
  resend: boolean;
  at: number;
}

// A purchase without an answer may have been carried out: it is only ever sent again with its
// own request id. One limit covers the first sending and every resend.
async function sendPurchase(state: PlansState, confirmation: PurchaseConfirmation, sending: Sending): Promise<BalancePurchaseResult> {
  try {
    return await withTimeLimit('The panel', PURCHASE_CHECK.limitMs, async (signal) => {
      for (let first = true; ; first = false) {
        if (!first) Object.assign(sending, { resend: true, at: Date.now() });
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
  const sending: Sending = { resend: false, at: Date.now() };
  try {
    checkPurchase({ planTier: confirmation.planId, durationDays: confirmation.days });
    if (state.pendingPurchases.purchases.some((p) => p.requestId === requestId)) {
      sending.resend = true;
      await keepResent(state, requestId, confirmation.priceUsd, sending.at);
    } else {
      // recorded before it is sent, so that a restart in the middle still knows it
      if (confirmation.priceUsd === null) throw new Error('Please try again.');
      await rememberPurchase(state, {
        planId: confirmation.planId,
        planName: confirmation.planName,
        days: confirmation.days,
        requestId,
        priceUsd: confirmation.priceUsd,
        isRenewal: confirmation.isRenewal,
        sentAt: sending.at,
        balanceMinor: state.balance?.availableMinor ?? 0,
        expiry: state.subscription?.expiry_date ?? null,
        renewalSeen: confirmation.isRenewal && state.subscription?.auto_renew === true,
      });
    }
    const result = await sendPurchase(state, confirmation, sending);
    await purchaseEnded(state, requestId, result.balance.availableMinor);
    state.confirmation = null;
    state.statusMessage = purchaseConfirmedText(confirmation.isRenewal);
    try {
      await loadBilling(state);
    } catch {
      state.statusMessage = 'Payment confirmed. Refresh this page to load your updated plan.';
    }
  } catch (failure) {
    await purchaseFailed(state, requestId, sending, failure);
  } finally {
    state.confirmChecking = false;
    state.busy = false;
  }
}

// A refusal of its first sending has ended a purchase. One of a later sending does not show
// that an earlier one was refused: it stays recorded, and the dialog keeps the same request id.
async function purchaseFailed(state: PlansState, requestId: string, sending: Sending, failure: unknown): Promise<void> {
  const text = userFailureText(failure, 'Please try again.');
  const kind = sending.resend ? resendFailure(failure) : purchaseFailure(failure);
  if (kind === 'refused' && !sending.resend) await forgetPurchases(state, [requestId]);
  if (kind === 'refused' && sending.resend) {
    await keepRefused(state, requestId, text, sending.at);
    readOnceRefusalCanStand(state);
  }
  state.confirmError = kind === 'working' ? PANEL_STILL_WORKING : kind === 'refused' && sending.resend ? refusedAgainText(text) : text;
}

// A refused purchase ends by a read made once an earlier sending can no longer land; the screen
// makes that read itself then, or at the next moment it is free.
export function readOnceRefusalCanStand(state: PlansState): void {
  const kept = keptPurchaseOf(state);
  if (!kept?.refusal) return;
  const due = (kept.lastSentAt ?? kept.sentAt) + PANEL_CALL_LIMIT_MS + PURCHASE_CHECK.pauseMs;
  const read = () => {
    const now = keptPurchaseOf(state);
    if (state.gone || now?.requestId !== kept.requestId || !now.refusal) return;
    if (state.busy || state.confirmChecking) setTimeout(read, PURCHASE_CHECK.pauseMs);
    else void refreshBilling(state);
  };
  setTimeout(read, Math.max(0, due - Date.now()));
}

export function dropConfirmation(state: PlansState): void {
  if (state.busy) return;
  state.confirmation = null;
}
