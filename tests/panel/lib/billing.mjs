// Balance records, invoices (top-ups and plan checkouts) and their settling.
import { findPlan } from './catalog.mjs';
import { applyPeriod } from './subscription.mjs';
import { randomHex } from './secrets.mjs';

export function balanceRecord(user, limit = 50) {
  return {
    enabled: user.balance.enabled,
    currency: user.balance.currency,
    available_minor: user.balance.available_minor,
    transactions: user.balance.transactions.slice(0, limit),
  };
}

export function newInvoice(model, user, fields) {
  let id;
  do id = `INV-${randomHex(4).toUpperCase()}`;
  while (model.invoices.has(id));
  const now = model.now();
  const invoice = {
    id,
    user_id: user.id,
    status: 'pending',
    created_at: new Date(now).toISOString(),
    expires_ms: now + model.config.invoiceLifetimeSeconds * 1000,
    ...fields,
  };
  model.invoices.set(id, invoice);
  return invoice;
}

// Pending invoices past their time count as expired.
export function invoiceStatus(model, invoice) {
  if (invoice.status === 'pending' && invoice.expires_ms <= model.now()) invoice.status = 'expired';
  return invoice.status;
}

export function invoiceRecord(model, invoice, httpsOrigin) {
  return {
    invoice_id: invoice.id,
    status: invoiceStatus(model, invoice),
    amount_usd: invoice.amount_minor / 100,
    amount_crypto: invoice.provider === 'crypto' ? invoice.amount_minor / 100 : null,
    currency: invoice.currency,
    payment_url: new URL(`/checkout/${invoice.id}`, httpsOrigin).href,
    created_at: invoice.created_at,
    expires_at: new Date(invoice.expires_ms).toISOString(),
  };
}

// Settles a pending invoice once: a paid top-up credits the balance, a paid
// plan checkout applies the plan. Answers false when it was not pending.
export function settleInvoice(model, invoice, status) {
  if (invoiceStatus(model, invoice) !== 'pending') return false;
  invoice.status = status;
  if (status !== 'paid') return true;
  const user = model.users.get(invoice.user_id);
  if (!user) return true;
  if (invoice.purpose === 'balance_topup') {
    model.credit(user, invoice.amount_minor, 'topup', `Top-up via ${invoice.provider_name}`, invoice.id);
  } else if (invoice.purpose === 'plan') {
    const plan = findPlan(invoice.tier);
    if (plan) applyPeriod(model, user, plan.tier, invoice.days);
  }
  return true;
}
