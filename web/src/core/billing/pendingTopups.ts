import { isHttpsLink } from './payments';

// The checkouts of one user that are not settled yet, newest last.
export interface PendingInvoice {
  invoiceId: string;
  paymentUrl: string;
  amountUsd?: number;
  provider?: string;
}

export interface PendingTopups {
  version: 2;
  activeId: string | null;
  invoices: PendingInvoice[];
}

export type InvoiceOutcome = 'paid' | 'closed' | 'pending';

export const PENDING_TOPUP_PREFIX = 'zvk.pendingBalanceTopup.';
export const UNREADABLE_CHECKOUT = 'Saved checkout could not be read. Please contact Help Desk.';

export const emptyPendingTopups: PendingTopups = Object.freeze({ version: 2, activeId: null, invoices: [] }) as PendingTopups;

export function pendingTopupsKey(userId: string): string {
  return PENDING_TOPUP_PREFIX + userId;
}

function single(invoiceId: string): PendingTopups {
  return { version: 2, activeId: invoiceId, invoices: [{ invoiceId, paymentUrl: '' }] };
}

function entryOf(value: unknown): PendingInvoice {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error(UNREADABLE_CHECKOUT);
  const raw = value as Record<string, unknown>;
  const invoiceId = typeof raw.invoiceId === 'string' ? raw.invoiceId.trim() : '';
  if (!invoiceId) throw new Error(UNREADABLE_CHECKOUT);
  const entry: PendingInvoice = {
    invoiceId,
    paymentUrl: typeof raw.paymentUrl === 'string' ? raw.paymentUrl.trim() : '',
  };
  if (typeof raw.amountUsd === 'number' && Number.isFinite(raw.amountUsd) && raw.amountUsd > 0) entry.amountUsd = raw.amountUsd;
  if (typeof raw.provider === 'string') entry.provider = raw.provider;
  return entry;
}

// A stored link that is not https is never opened again: its entry is dropped.
function safeLink(entry: PendingInvoice): boolean {
  return entry.paymentUrl === '' || isHttpsLink(entry.paymentUrl);
}

function collapse(entries: PendingInvoice[]): PendingInvoice[] {
  const order: string[] = [];
  const byId = new Map<string, PendingInvoice>();
  for (const entry of entries) {
    if (!byId.has(entry.invoiceId)) order.push(entry.invoiceId);
    byId.set(entry.invoiceId, entry);
  }
  return order.map((id) => byId.get(id)!);
}

export function parsePendingTopups(text: string | null | undefined): PendingTopups {
  if (text === null || text === undefined || text.trim() === '') return { ...emptyPendingTopups, invoices: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    if (/^[A-Za-z0-9_-]+$/.test(text)) return single(text);
    throw new Error(UNREADABLE_CHECKOUT);
  }
  if (typeof value === 'number' || typeof value === 'string') {
    const id = String(value).trim();
    if (!id) throw new Error(UNREADABLE_CHECKOUT);
    return single(id);
  }
  const record = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  if (record && record.version === 2 && Array.isArray(record.invoices)) {
    const invoices = collapse(record.invoices.map(entryOf)).filter(safeLink);
    const activeId = invoices.some((i) => i.invoiceId === record.activeId) ? (record.activeId as string) : null;
    return { version: 2, activeId, invoices };
  }
  // an older single-checkout form
  const entry = entryOf(value);
  if (!safeLink(entry)) return { ...emptyPendingTopups, invoices: [] };
  return { version: 2, activeId: entry.invoiceId, invoices: [entry] };
}

export function addPendingInvoice(record: PendingTopups, invoice: PendingInvoice): PendingTopups {
  return {
    version: 2,
    activeId: invoice.invoiceId,
    invoices: [...record.invoices.filter((i) => i.invoiceId !== invoice.invoiceId), invoice],
  };
}

export function removePendingInvoices(record: PendingTopups, ids: Iterable<string>): PendingTopups {
  const gone = new Set(ids);
  return {
    version: 2,
    activeId: record.activeId !== null && !gone.has(record.activeId) ? record.activeId : null,
    invoices: record.invoices.filter((i) => !gone.has(i.invoiceId)),
  };
}

export function invoiceOutcome(status: string): InvoiceOutcome {
  const s = String(status ?? '').toLowerCase();
  if (s === 'completed' || s === 'paid') return 'paid';
  if (s === 'failed' || s === 'expired' || s === 'cancelled' || s === 'canceled') return 'closed';
  return 'pending';
}
