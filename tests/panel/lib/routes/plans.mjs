// Subscription, plan list, checkout by tier and automatic renewal.
import { HttpError, badRequest, notFound, unprocessable } from '../respond.mjs';
import { isActive, reply, requireObjectBody, requireUser } from '../guards.mjs';
import { PLANS, findPlan, planListing } from '../catalog.mjs';
import { subscriptionRecord } from '../subscription.mjs';
import { newInvoice } from '../billing.mjs';
import { pricedPlan } from '../price-changes.mjs';

const RENEWAL_PERIODS = new Set([30, 90, 365]);

export function registerPlanRoutes(router) {
  router.get('/client-portal/subscription', (ctx) => reply(200, subscriptionRecord(ctx.model, requireUser(ctx))));
  router.get('/client-portal/subscription/plans', listPlans);
  router.post('/client-portal/subscribe/:tier', subscribe);
  router.post('/client-portal/subscription/auto-renew', autoRenew);
}

function listPlans(ctx) {
  requireUser(ctx);
  return reply(200, PLANS.map((plan, i) => planListing(pricedPlan(ctx.model, plan), i, PLANS.length)));
}

// Checkout of a plan in the browser (the backend's purchase road).
function subscribe(ctx) {
  const user = requireUser(ctx);
  const plan = PLANS.find((p) => p.tier === ctx.params.tier);
  if (!plan) throw notFound('Unknown plan');
  if (!plan.price_monthly_usd) throw badRequest('The free plan needs no checkout');
  const invoice = newInvoice(ctx.model, user, {
    purpose: 'plan',
    tier: plan.tier,
    days: 30,
    amount_minor: Math.round(plan.price_monthly_usd * 100),
    currency: 'USD',
    provider: 'card',
    provider_name: 'Card',
  });
  return reply(200, { redirect_url: new URL(`/checkout/${invoice.id}`, ctx.httpsOrigin).href });
}

function autoRenew(ctx) {
  const user = requireUser(ctx);
  const body = requireObjectBody(ctx);
  if (typeof body.auto_renew !== 'boolean') throw unprocessable('auto_renew must be a boolean');
  if (body.source !== 'balance') throw unprocessable('Only renewal from the account balance is offered');
  const days = body.duration_days ?? 30;
  if (!RENEWAL_PERIODS.has(days)) throw unprocessable('Invalid renewal period');
  const sub = user.subscription;
  if (body.auto_renew) {
    const plan = findPlan(sub.tier);
    const period = plan?.pricing_tiers.find((t) => t.days === days);
    if (!isActive(sub, ctx.model.now()) || !period) {
      throw new HttpError(409, 'Automatic renewal needs an active paid plan with that period');
    }
    sub.auto_renew = true;
    sub.auto_renew_source = 'balance';
    sub.auto_renew_duration_days = days;
  } else {
    sub.auto_renew = false;
  }
  return reply(200, {
    auto_renew: sub.auto_renew,
    source: sub.auto_renew ? 'balance' : null,
    duration_days: sub.auto_renew ? sub.auto_renew_duration_days : null,
  });
}
