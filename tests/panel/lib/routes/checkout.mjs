// Checkout pages that the system browser opens for an invoice: the stand-in
// for a payment provider. Pay or cancel settles the invoice once.
import { notFound } from '../respond.mjs';
import { invoiceStatus, settleInvoice } from '../billing.mjs';

export function registerCheckoutRoutes(router) {
  router.get('/checkout/:invoice', (ctx) => page(ctx, null));
  router.post('/checkout/:invoice/pay', (ctx) => settle(ctx, 'paid'));
  router.post('/checkout/:invoice/cancel', (ctx) => settle(ctx, 'cancelled'));
}

function requireInvoice(ctx) {
  const invoice = ctx.model.invoices.get(ctx.params.invoice);
  if (!invoice) throw notFound('Invoice not found');
  return invoice;
}

function settle(ctx, status) {
  const invoice = requireInvoice(ctx);
  const changed = settleInvoice(ctx.model, invoice, status);
  return page(ctx, changed ? (status === 'paid' ? 'Payment received. You can return to the app.' : 'Checkout cancelled.') : null);
}

function page(ctx, notice) {
  const invoice = requireInvoice(ctx);
  const status = invoiceStatus(ctx.model, invoice);
  const what = invoice.purpose === 'plan' ? `${invoice.tier} plan, ${invoice.days} days` : 'Balance top-up';
  const amount = `$${(invoice.amount_minor / 100).toFixed(2)} ${invoice.currency}`;
  const id = escapeHtml(invoice.id);
  const actions =
    status === 'pending'
      ? `<form method="post" action="/checkout/${id}/pay"><button>Pay ${escapeHtml(amount)}</button></form>
         <form method="post" action="/checkout/${id}/cancel"><button>Cancel</button></form>`
      : `<p>Status: <strong>${escapeHtml(status)}</strong></p>`;
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Checkout ${id}</title>
<style>body{font-family:sans-serif;max-width:28rem;margin:3rem auto;color:#1f2937}button{font-size:1rem;padding:.5rem 1rem;margin:.25rem 0}</style>
</head><body>
<h1>Test checkout</h1>
<p>${escapeHtml(what)}: <strong>${escapeHtml(amount)}</strong> via ${escapeHtml(invoice.provider_name)}</p>
${notice ? `<p>${escapeHtml(notice)}</p>` : ''}
${actions}
<p><small>Stand-in payment page of the local test panel. No money moves.</small></p>
</body></html>`;
  return { html, status: 200 };
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}
