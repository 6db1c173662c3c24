import {
  fetchSubscription,
  readCachedSubscription,
  TimeLimitError,
  withTimeLimit,
  type SubscriptionInfo,
} from '@tessaline/core';

// A plan read waits this long; past it the page goes on with the account's cached plan.
export const PLAN_READ_LIMIT_MS = 8000;

export type PlanRead =
  | { answered: true; plan: SubscriptionInfo | null }
  | { answered: false; failure: unknown; cached: SubscriptionInfo | null };

// One read of the plan; when it fails or stalls, the cached plan comes with the failure.
export async function readPlan(limitMs = PLAN_READ_LIMIT_MS): Promise<PlanRead> {
  try {
    return { answered: true, plan: await withTimeLimit('The panel', limitMs, (signal) => fetchSubscription(signal)) };
  } catch (failure) {
    return { answered: false, failure, cached: await readCachedSubscription().catch(() => null) };
  }
}

// No answer at all (a stall cut by its limit, or no connection), as against a refusal.
export function isSilence(failure: unknown): boolean {
  return failure instanceof TimeLimitError || failure instanceof TypeError;
}
