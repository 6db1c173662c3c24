import {
  INVALID_CHECKOUT_LINK,
  addPendingInvoice,
  checkInvoice,
  createTopupInvoice,
  endedWithoutAnswer,
  userFailureText,
  invoiceOutcome,
  isHttpsLink,
  parsePendingTopups,
  parseTopupCents,
  pendingTopupsKey,
  removePendingInvoices,
  type PendingInvoice,
  type PendingTopups,
  type TopupLimits,
} from '@tessaline/core';
import { openExternalLink } from '../../host';
import { desktopSecureStorage } from '../../seams/secureStorage';
import { loadBilling, topupPossible, type PlansState } from './plansState';

const DEFAULT_LIMITS: TopupLimits = { minimumMinor: 500, maximumMinor: 100000 };
export const QUICK_AMOUNTS = [1, 5, 10, 25];
const OPENED = 'Checkout opened securely. After payment, return here and check the status.';
export const TOPUP_CHECKING = 'The panel did not answer. Checking your checkouts…';
export const TOPUP_NOT_OPENED = 'The panel did not answer, so no checkout was opened. Nothing was charged; you can try again.';
const NOT_CONFIRMED = 'Payment is not confirmed yet. You can reopen checkout or change the amount.';

export function limits(state: PlansState): TopupLimits {
  return state.providers.find((p) => p.id === state.providerId)?.topupLimits ?? DEFAULT_LIMITS;
}

export function centsWithinLimits(state: PlansState, cents: number | null): boolean {
  const { minimumMinor, maximumMinor } = limits(state);
  return cents !== null && cents >= minimumMinor && cents <= maximumMinor;
}

export function amountValid(state: PlansState): boolean {
  return centsWithinLimits(state, parseTopupCents(state.amount));
}

export function activeCheckout(state: PlansState): PendingInvoice | undefined {
  return state.pending.invoices.find((i) => i.invoiceId === state.pending.activeId);
}

export function earlierCheckouts(state: PlansState): PendingInvoice[] {
  return state.pending.invoices.filter((i) => i.invoiceId !== state.pending.activeId);
}

function fail(state: PlansState, failure: unknown): void {
  state.statusMessage = userFailureText(failure, 'Please try again.');
}

async function savePending(state: PlansState, record: PendingTopups): Promise<void> {
  state.pending = record;
  if (!state.userId) return;
  await desktopSecureStorage.setItem(pendingTopupsKey(state.userId), JSON.stringify(record));
}

// Every open of a checkout, new or stored, goes to an https page only.
async function openCheckout(address: string): Promise<void> {
  if (!isHttpsLink(address)) throw new Error(INVALID_CHECKOUT_LINK);
  await openExternalLink(address);
}

export function openTopup(state: PlansState): void {
  if (state.busy || !state.pendingLoaded || !state.pricesLoaded) return;
  state.statusMessage = '';
  state.shortfall = null;
  if (!activeCheckout(state)) state.amount = Math.max(1, limits(state).minimumMinor / 100);
  state.topupOpen = true;
}

export function openTopupForShortfall(state: PlansState, shortfall: number): void {
  state.shortfall = shortfall;
  state.amount = shortfall;
  state.topupOpen = true;
}

export function closeTopup(state: PlansState): void {
  if (state.busy) return;
  state.topupOpen = false;
}

export async function createCheckout(state: PlansState): Promise<void> {
  if (!topupPossible(state) || !amountValid(state)) return;
  if (state.busy || activeCheckout(state) || !state.pendingLoaded || !state.pricesLoaded) return;
  state.busy = true;
  state.statusMessage = '';
  let unanswered = false;
  try {
    // one reading of the amount for the request and for the record the dialog shows later
    const cents = parseTopupCents(state.amount);
    if (cents === null) return;
    const amountUsd = cents / 100;
    const providerId = state.providerId;
    const invoice = await createTopupInvoice({ amountUsd, provider: providerId });
    await savePending(
      state,
      addPendingInvoice(state.pending, {
        invoiceId: invoice.invoiceId,
        paymentUrl: invoice.paymentUrl,
        amountUsd,
        provider: providerId,
      }),
    );
    if (state.gone) return;
    await openCheckout(invoice.paymentUrl);
    state.statusMessage = OPENED;
  } catch (failure) {
    if (!endedWithoutAnswer(failure)) fail(state, failure);
    else unanswered = true;
  } finally {
    state.busy = false;
  }
  // An invoice request without an answer is never sent again by itself (it has no request id, so
  // a second one would be a second invoice): the checkouts on record are read and checked instead.
  if (unanswered) await recheckCheckouts(state);
}

async function recheckCheckouts(state: PlansState): Promise<void> {
  state.statusMessage = TOPUP_CHECKING;
  try {
    if (state.userId) {
      const text = await desktopSecureStorage.getItem(pendingTopupsKey(state.userId));
      if (state.gone) return;
      state.pending = parsePendingTopups(text);
    }
    if (state.pending.invoices.length) await checkCheckouts(state);
  } catch (failure) {
    fail(state, failure);
  }
  // earlier checkouts still open say nothing about this one, which no button on screen could reopen
  if (state.statusMessage === TOPUP_CHECKING || state.statusMessage === NOT_CONFIRMED) state.statusMessage = TOPUP_NOT_OPENED;
}

export async function reopenCheckout(state: PlansState): Promise<void> {
  const active = activeCheckout(state);
  if (state.busy || !active?.paymentUrl) return;
  state.busy = true;
  state.statusMessage = '';
  try {
    await openCheckout(active.paymentUrl);
    state.statusMessage = OPENED;
  } catch (failure) {
    fail(state, failure);
  } finally {
    state.busy = false;
  }
}

export async function changeAmount(state: PlansState): Promise<void> {
  if (state.busy) return;
  state.busy = true;
  try {
    const active = activeCheckout(state);
    if (active?.amountUsd !== undefined) state.amount = active.amountUsd;
    await savePending(state, { ...state.pending, activeId: null });
    state.statusMessage = '';
  } catch (failure) {
    fail(state, failure);
  } finally {
    state.busy = false;
  }
}

export async function chooseEarlierCheckout(state: PlansState, invoiceId: string): Promise<void> {
  if (state.busy) return;
  state.busy = true;
  try {
    await savePending(state, { ...state.pending, activeId: invoiceId });
    state.statusMessage = '';
  } catch (failure) {
    fail(state, failure);
  } finally {
    state.busy = false;
  }
}

export async function checkCheckouts(state: PlansState): Promise<void> {
  if (state.pending.invoices.length === 0 || state.busy) return;
  state.busy = true;
  const activeId = state.pending.activeId;
  try {
    const removed: string[] = [];
    const paid: string[] = [];
    let checkError: string | null = null;
    for (const invoice of [...state.pending.invoices]) {
      if (state.gone) return;
      try {
        const outcome = invoiceOutcome((await checkInvoice(invoice.invoiceId)).status);
        if (outcome !== 'pending') removed.push(invoice.invoiceId);
        if (outcome === 'paid') paid.push(invoice.invoiceId);
      } catch (failure) {
        checkError = userFailureText(failure, 'Please try again.');
      }
    }
    if (state.gone) return;
    if (removed.length) await savePending(state, removePendingInvoices(state.pending, removed));
    if (paid.length) {
      state.statusMessage = 'Payment confirmed. Your balance is updated.';
      if (activeId !== null && paid.includes(activeId)) state.topupOpen = false;
      try {
        await loadBilling(state);
      } catch {
        state.statusMessage = 'Payment confirmed. Refresh this page to load your updated balance.';
      }
    } else if (checkError !== null) {
      state.statusMessage = checkError;
    } else if (activeId !== null && removed.includes(activeId)) {
      state.statusMessage = 'That checkout has ended. You can create a new one.';
    } else {
      state.statusMessage = NOT_CONFIRMED;
    }
  } catch (failure) {
    fail(state, failure);
  } finally {
    state.busy = false;
  }
}

// After the first load: the stored checkouts of this user, checked at once.
export async function loadPendingCheckouts(state: PlansState): Promise<void> {
  try {
    if (state.userId) {
      const text = await desktopSecureStorage.getItem(pendingTopupsKey(state.userId));
      if (state.gone) return;
      state.pending = parsePendingTopups(text);
    }
    if (state.gone) return;
    state.pendingLoaded = true;
    if (activeCheckout(state)) state.topupOpen = true;
    if (state.pending.invoices.length) await checkCheckouts(state);
  } catch (failure) {
    fail(state, failure);
  }
}

export function onWindowFocus(state: PlansState): void {
  if (state.pendingLoaded && state.pending.invoices.length) void checkCheckouts(state);
}
