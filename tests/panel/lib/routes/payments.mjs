// Payment methods, display rates, balance, top-up invoices and purchases
// from the balance under /client-portal/payments.
import { HttpError, badRequest, notFound, unprocessable } from '../respond.mjs';
import { reply, requireObjectBody, requireUser } from '../guards.mjs';
import { DISPLAY_RATES, PAYMENT_PROVIDERS, findPlan } from '../catalog.mjs';
import { balanceRecord, invoiceRecord, newInvoice } from '../billing.mjs';
import { applyPeriod } from '../subscription.mjs';
import { randomHex } from '../secrets.mjs';
import { pricedPlan } from '../price-changes.mjs';

const PROMO_CODES = { WELCOME10: 10 };

export function registerPaymentRoutes(router) {
  router.get('/client-portal/payments/providers', (ctx) => {
    requireUser(ctx);
    return reply(200, PAYMENT_PROVIDERS);
  });
  router.get('/client-portal/payments/display-rates', displayRates);
  router.get('/client-portal/payments/balance', balance);
  router.post('/client-portal/payments/create-invoice', createInvoice);
  router.get('/client-portal/payments/check/:invoice', checkInvoice);
  router.post('/client-portal/payments/balance/purchase', purchase);
}

function displayRates(ctx) {
  requireUser(ctx);
  const today = new Date(ctx.model.now()).toISOString();
  return reply(200, { ...DISPLAY_RATES, rates: { ...DISPLAY_RATES.rates }, rate_date: today.slice(0, 10), fetched_at: today });
}

function balance(ctx) {
  const user = requireUser(ctx);
  const text = ctx.query.get('limit');
  const limit = text === null ? 50 : Number(text);
  if (!Number.isInteger(limit) || limit < 1 || limit > 100) throw unprocessable('limit must be an integer from 1 to 100');
  return reply(200, balanceRecord(user, limit));
}

function createInvoice(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const body = requireObjectBody(ctx);
  if (body.purpose !== 'balance_topup') throw unprocessable('Only balance top-ups are offered');
  const amount = Number(body.topup_amount_usd);
  const cents = Math.round(amount * 100);
  if (!Number.isFinite(amount) || Math.abs(amount * 100 - cents) > 1e-6 || cents <= 0) {
    throw unprocessable('topup_amount_usd must be a positive amount in whole cents');
  }
  const providerId = typeof body.provider === 'string' ? body.provider.trim().toLowerCase() : '';
  const provider = PAYMENT_PROVIDERS.find((p) => p.id === providerId);
  if (!provider) throw badRequest('Unknown payment method');
  if (!provider.configured) throw badRequest('This payment method is not available');
  if (!user.balance.enabled) throw new HttpError(409, 'The account balance is not enabled');
  const { minimum_minor: min, maximum_minor: max } = provider.balance_topup;
  if (cents < min || cents > max) {
    throw unprocessable(`Amount must be between $${(min / 100).toFixed(2)} and $${(max / 100).toFixed(2)} for ${provider.display_name}`);
  }
  const currency = typeof body.currency === 'string' && body.currency.trim() ? body.currency.trim().toUpperCase() : 'USD';
  const invoice = newInvoice(model, user, {
    purpose: 'balance_topup',
    amount_minor: cents,
    currency,
    provider: provider.id,
    provider_name: provider.display_name,
  });
  return reply(201, invoiceRecord(model, invoice, ctx.httpsOrigin));
}

function checkInvoice(ctx) {
  const user = requireUser(ctx);
  const invoice = ctx.model.invoices.get(ctx.params.invoice);
  if (!invoice || invoice.user_id !== user.id) throw notFound('Invoice not found');
  const { payment_url: _url, amount_crypto: _crypto, ...record } = invoiceRecord(ctx.model, invoice, ctx.httpsOrigin);
  return reply(200, record);
}

// Buys a plan period from the balance. A request id already used by this
// account answers the first result again, so a retried payment is not charged twice.
function purchase(ctx) {
  const { model } = ctx;
  const user = requireUser(ctx);
  const body = requireObjectBody(ctx);
  const requestId = typeof body.request_id === 'string' ? body.request_id.trim() : '';
  if (!requestId) throw unprocessable('request_id is required');
  const earlier = model.purchases.get(`${user.id}:${requestId}`);
  if (earlier) return reply(200, earlier);

  const tier = typeof body.plan_tier === 'string' ? body.plan_tier.trim() : '';
  const plan = pricedPlan(model, findPlan(tier));
  if (!plan || !plan.price_monthly_usd) throw notFound('Unknown plan');
  const period = plan.pricing_tiers.find((t) => t.days === body.duration_days);
  if (!period) throw unprocessable('Invalid subscription duration');
  let priceMinor = Math.round(period.price_usd * 100);
  if (body.promo_code != null) {
    const percent = PROMO_CODES[String(body.promo_code).trim().toUpperCase()];
    if (!percent) throw unprocessable('Promo code is not valid');
    priceMinor = Math.round((priceMinor * (100 - percent)) / 100);
  }
  if (!user.balance.enabled) throw new HttpError(409, 'The account balance is not enabled');
  if (user.balance.available_minor < priceMinor) throw new HttpError(402, 'Insufficient balance');

  const invoiceId = `BAL-${randomHex(4).toUpperCase()}`;
  model.credit(user, -priceMinor, 'purchase', `${plan.name} plan, ${period.label || `${period.days} days`}`, invoiceId);
  applyPeriod(model, user, plan.tier, period.days);
  const result = { status: 'completed', invoice_id: invoiceId, balance: balanceRecord(user) };
  model.purchases.set(`${user.id}:${requestId}`, result);
  return reply(200, result);
}
