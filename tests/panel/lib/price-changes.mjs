// Prices the provider changed after the start: a plan period at another price, both in the
// listing and in what a balance purchase charges. Cleared by a reset.
import { badRequest, notFound } from './respond.mjs';
import { reply, requireObjectBody } from './guards.mjs';
import { PLANS } from './catalog.mjs';

// PUT /__control/prices {tier, days, price_usd}
export function registerPriceControl(r) {
  r.put('/__control/prices', (ctx) => {
    const body = requireObjectBody(ctx);
    const plan = PLANS.find((p) => p.tier === body.tier);
    if (!plan) throw notFound('No such plan');
    if (!plan.pricing_tiers.some((t) => t.days === body.days)) throw badRequest('The plan has no such period');
    if (typeof body.price_usd !== 'number' || !(body.price_usd > 0)) throw badRequest('price_usd must be above 0');
    pricesOf(ctx.model).set(`${plan.tier}:${body.days}`, body.price_usd);
    return reply(200, { tier: plan.tier, days: body.days, price_usd: body.price_usd });
  });
}

function pricesOf(model) {
  model.priceChanges ??= new Map();
  return model.priceChanges;
}

// The plan as it is offered now.
export function pricedPlan(model, plan) {
  const changes = pricesOf(model);
  if (!plan || changes.size === 0) return plan;
  const tiers = plan.pricing_tiers.map((t) => {
    const changed = changes.get(`${plan.tier}:${t.days}`);
    return changed === undefined ? t : { ...t, price_usd: changed };
  });
  const monthly = changes.get(`${plan.tier}:30`);
  return { ...plan, pricing_tiers: tiers, ...(monthly === undefined ? {} : { price_monthly_usd: monthly }) };
}
