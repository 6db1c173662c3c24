import { reactive } from 'vue';
import {
  balanceShortfall,
  currentPanelOrigin,
  emptyPendingPurchases,
  emptyPendingTopups,
  userFailureText,
  fetchBalance,
  fetchDisplayRates,
  fetchPaymentProviders,
  fetchPlans,
  fetchSubscription,
  httpStatusOf,
  isActivePlan,
  planCatalogKey,
  readPlanCatalog,
  savePlanCatalog,
  setAutoRenew,
  type AccountBalance,
  type DisplayRates,
  type PaymentProvider,
  type PendingPurchases,
  type PendingTopups,
  type PlanOffer,
  type PricingTier,
  type SubscriptionInfo,
} from '@tessaline/core';
import { displayPrice, planPeriods, selectedPeriod } from './pricing';
import { useAuthStore } from '../../stores/auth';
import { keptPurchaseOf, noteRenewal, pendingPurchaseOf, settlePurchasesByRead } from './pendingPurchase';

export const DISPLAY_CURRENCY_KEY = 'tessaline.displayCurrency';
export const BILLING_TIMEOUT_MS = 9000;

export interface PurchaseConfirmation {
  planId: string;
  planName: string;
  days: number;
  // null: a kept purchase whose plan or period the catalogue no longer lists
  priceUsd: number | null;
  // a kept purchase's price when it was last sent
  keptPriceUsd?: number;
  requestId: string;
  isRenewal: boolean;
}

export type PlansState = ReturnType<typeof createPlansState>;

export function createPlansState(userId: string) {
  return reactive({
    userId,
    plans: [] as PlanOffer[],
    subscription: null as SubscriptionInfo | null,
    balance: null as AccountBalance | null,
    rates: null as DisplayRates | null,
    providers: [] as PaymentProvider[],
    loading: true,
    busy: false,
    pricesLoaded: false,
    pageError: '',
    statusMessage: '',
    displayCurrency: localStorage.getItem(DISPLAY_CURRENCY_KEY) ?? 'USD',
    periodChoice: {} as Record<string, number>,
    confirmation: null as PurchaseConfirmation | null,
    confirmError: '',
    // a purchase that got no answer and is being sent again with its request id
    confirmChecking: false,
    topupOpen: false,
    amount: 1 as number | string,
    providerId: '',
    shortfall: null as number | null,
    pending: { ...emptyPendingTopups, invoices: [] } as PendingTopups,
    pendingLoaded: false,
    // balance purchases whose outcome is not known (stored per account)
    pendingPurchases: emptyPendingPurchases() as PendingPurchases,
    purchasesLoaded: false,
    // when the last read of the account that succeeded was started (this page's clock)
    readAt: 0,
    gone: false,
  });
}

// What the cards and buttons are drawn from.
export function price(state: PlansState, amountUsd: number): string {
  return displayPrice(amountUsd, state.displayCurrency, state.rates);
}

export function isCurrentPlan(state: PlansState, plan: PlanOffer): boolean {
  const sub = state.subscription;
  return !!sub && (plan.id === sub.tier || (sub.name !== null && plan.name === sub.name));
}

export function isCurrentActivePlan(state: PlansState, plan: PlanOffer): boolean {
  const sub = state.subscription;
  return isCurrentPlan(state, plan) && sub!.is_expired === false && sub!.status === 'active';
}

export function topupPossible(state: PlansState): boolean {
  return state.balance?.enabled === true && state.providers.length > 0;
}

export function canPayFromBalance(state: PlansState): boolean {
  const sub = state.subscription;
  return !!sub && !sub.is_expired && sub.status === 'active' && state.balance?.enabled === true;
}

export function shortfallOf(state: PlansState, period: PricingTier): number {
  return balanceShortfall(period.priceUsd, state.balance?.availableMinor ?? 0);
}

export function affordable(state: PlansState, plan: PlanOffer): boolean {
  const period = selectedPeriod(plan, state.periodChoice);
  try {
    return !!period && shortfallOf(state, period) === 0;
  } catch {
    // a balance that is not whole cents: nothing is offered as affordable
    return false;
  }
}

export const PURCHASE_BEING_CHECKED = 'Payment being checked · Check again';

export function purchaseLabel(state: PlansState, plan: PlanOffer): string {
  if (!state.pricesLoaded) return 'Checking current prices…';
  const period = selectedPeriod(plan, state.periodChoice);
  if (!period) return 'Plan unavailable';
  if (pendingPurchaseOf(state, plan.id, period.days)) return PURCHASE_BEING_CHECKED;
  if (affordable(state, plan)) {
    return `${isCurrentActivePlan(state, plan) ? 'Extend for' : 'Pay'} ${price(state, period.priceUsd)} from balance`;
  }
  return topupPossible(state) ? 'Add funds to continue' : 'Payment method unavailable';
}

export const KEPT_PURCHASE_LINE_ID = 'kept-purchase-line';

// A card held back by a purchase of unknown outcome of another plan or period.
export function heldByKeptPurchase(state: PlansState, plan: PlanOffer): boolean {
  const period = selectedPeriod(plan, state.periodChoice);
  return !!keptPurchaseOf(state) && !(period && pendingPurchaseOf(state, plan.id, period.days));
}

export function purchaseDisabled(state: PlansState, plan: PlanOffer): boolean {
  const period = selectedPeriod(plan, state.periodChoice);
  if (!state.pricesLoaded || !state.purchasesLoaded || !period || state.busy) return true;
  // the earlier purchase is sent again as itself, whatever the balance now says
  if (pendingPurchaseOf(state, plan.id, period.days)) return false;
  if (heldByKeptPurchase(state, plan)) return true;
  if (period.priceUsd <= 0) return true;
  return !affordable(state, plan) && !topupPossible(state);
}

export function showPurchaseButton(state: PlansState, plan: PlanOffer): boolean {
  const period = selectedPeriod(plan, state.periodChoice);
  if (period && pendingPurchaseOf(state, plan.id, period.days)) return true;
  return !(isCurrentActivePlan(state, plan) && state.subscription?.auto_renew === true);
}

export function subscriptionActive(state: PlansState): boolean {
  return isActivePlan(state.subscription);
}

function catalogKey(state: PlansState): string {
  return planCatalogKey(currentPanelOrigin(), state.userId);
}

export function showSavedCatalog(state: PlansState): void {
  try {
    const plans = readPlanCatalog(localStorage, catalogKey(state), Date.now());
    if (!plans || plans.length === 0) return;
    state.plans = plans;
    for (const plan of plans) state.periodChoice[plan.id] = planPeriods(plan)[0]?.days ?? 30;
    state.loading = false;
  } catch {
    // the saved copy is only a head start
  }
}

function raced<T>(read: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error('Billing connection timed out'));
    }, BILLING_TIMEOUT_MS);
  });
  return Promise.race([read(controller.signal), timeout]).finally(() => clearTimeout(timer));
}

export async function loadBilling(state: PlansState): Promise<void> {
  state.pageError = '';
  state.pricesLoaded = false;
  const startedAt = Date.now();
  const [plans, subscription, balance, rates, providers] = await Promise.all([
    raced((signal) => fetchPlans(signal)),
    raced((signal) => fetchSubscription(signal)),
    raced((signal) => fetchBalance(50, signal)),
    raced((signal) => fetchDisplayRates(signal)).catch(() => null),
    raced((signal) => fetchPaymentProviders(signal)),
  ]);
  state.plans = plans;
  state.subscription = subscription;
  state.balance = balance;
  state.rates = rates;
  state.readAt = startedAt;
  try {
    savePlanCatalog(localStorage, catalogKey(state), plans, Date.now());
  } catch {
    // the next visit just waits for the server
  }
  state.pricesLoaded = true;
  state.providers = providers.filter((p) => p.configured);
  for (const plan of plans) {
    if (!(plan.id in state.periodChoice)) state.periodChoice[plan.id] = planPeriods(plan)[0]?.days ?? 30;
  }
  if (!state.providers.some((p) => p.id === state.providerId)) state.providerId = state.providers[0]?.id ?? '';
  await settlePurchasesByRead(state);
}

export async function refreshBilling(state: PlansState): Promise<void> {
  if (state.busy) return;
  state.statusMessage = '';
  state.busy = true;
  try {
    try {
      await loadBilling(state);
    } catch (failure) {
      // an ended session is restored (or the sign-in screen takes over) before any text is shown
      if (httpStatusOf(failure) !== 401 || !(await useAuthStore().restoreSession()) || state.gone) throw failure;
      await loadBilling(state);
    }
  } catch (failure) {
    state.pageError = userFailureText(failure, 'Please try again.');
  } finally {
    state.busy = false;
    state.loading = false;
  }
}

export function setDisplayCurrency(state: PlansState, code: string): void {
  state.displayCurrency = code;
  localStorage.setItem(DISPLAY_CURRENCY_KEY, code);
}

// Automatic renewal rows.
export function currentPlan(state: PlansState): PlanOffer | undefined {
  return state.plans.find((plan) => isCurrentPlan(state, plan));
}

export function renewalPeriod(state: PlansState, days: number): PricingTier | undefined {
  const plan = currentPlan(state);
  return plan ? planPeriods(plan).find((p) => p.days === days) : undefined;
}

export function renewalOn(state: PlansState, days: number): boolean {
  const sub = state.subscription;
  if (!sub || sub.auto_renew !== true || sub.auto_renew_source !== 'balance') return false;
  return (sub.auto_renew_duration_days ? sub.auto_renew_duration_days : 30) === days;
}

export function renewalDisabled(state: PlansState, days: number): boolean {
  if (state.busy) return true;
  if (renewalOn(state, days)) return false;
  const period = renewalPeriod(state, days);
  return !(canPayFromBalance(state) && state.pricesLoaded && period && period.priceUsd > 0);
}

export async function toggleRenewal(state: PlansState, days: number): Promise<void> {
  if (renewalDisabled(state, days)) return;
  const wanted = !renewalOn(state, days);
  state.busy = true;
  state.statusMessage = '';
  try {
    const reply = await setAutoRenew({ enabled: wanted, durationDays: days });
    const confirmed =
      reply.autoRenew === wanted &&
      (!wanted ||
        ((reply.source === undefined || reply.source === 'balance') &&
          (reply.durationDays === undefined || reply.durationDays === days)));
    if (!confirmed) throw new Error('Renewal setting was not confirmed. Refresh and try again.');
    if (state.subscription) {
      state.subscription = {
        ...state.subscription,
        auto_renew: reply.autoRenew,
        auto_renew_source: 'balance',
        auto_renew_duration_days: reply.durationDays ?? days,
      };
      await noteRenewal(state);
    }
    state.statusMessage = wanted
      ? 'Balance auto-renewal is on. Your balance will be charged only when renewal is due.'
      : 'Balance auto-renewal is off.';
    try {
      await loadBilling(state);
    } catch {
      state.statusMessage += ' Refresh to load your latest account details.';
    }
  } catch (failure) {
    state.statusMessage = userFailureText(failure, 'Please try again.');
  } finally {
    state.busy = false;
  }
}
