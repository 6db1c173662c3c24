import { describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

vi.mock('../../host', () => ({ invoke: async () => null, listen: async () => () => {} }));

import { freshCore, MemoryStorage, type Reply } from '../../../test/fakes';

const PURCHASE = 'POST /client-portal/payments/balance/purchase';
const DONE = { status: 200, body: { status: 'completed', balance: { available_minor: 1 } } };
const never: Reply = () => new Promise<Response>(() => {});

async function confirmedPurchase(...replies: Reply[]) {
  const { fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
  fake.reply(PURCHASE, ...replies);
  setActivePinia(createPinia());
  const plans = { ...(await import('./plansState')), ...(await import('./purchase')) };
  plans.PURCHASE_CHECK.pauseMs = 10;
  plans.PURCHASE_CHECK.limitMs = 400;
  const state = plans.createPlansState('9');
  state.pricesLoaded = true;
  state.confirmation = { planId: 'pro', planName: 'Pro', days: 30, priceUsd: 9.99, requestId: 'app-1', isRenewal: false };
  return { plans, state, fake };
}

describe('a balance purchase without an answer', () => {
  it.each([
    { name: 'a broken connection, then the answer', replies: [new TypeError('Failed to fetch'), DONE], sent: 2, error: '', done: true },
    { name: 'no answer within the limit', replies: [never], sent: 1, error: 'unconfirmed', done: false },
    { name: 'broken until the limit', replies: [new TypeError('Failed to fetch')], sent: 'many', error: 'unconfirmed', done: false },
    { name: 'an answer that refuses is not sent again', replies: [{ status: 503, body: { detail: 'later' } }], sent: 1, error: 'later', done: false },
    { name: "a proxy's 502 is not told as a payment not made", replies: [{ status: 502, raw: '<html>Bad gateway</html>' }], sent: 1, error: 'unconfirmed', done: false },
  ])('$name', async ({ replies, sent, error, done }) => {
    const { plans, state, fake } = await confirmedPurchase(...replies);
    await plans.confirmPurchase(state);
    const purchases = fake.requests.filter((_r, i) => fake.paths()[i] === PURCHASE);
    if (sent === 'many') expect(purchases.length).toBeGreaterThan(1);
    else expect(purchases).toHaveLength(sent as number);
    // every sending is the same purchase
    expect(new Set(purchases.map((r) => (r.body as { request_id: string }).request_id))).toEqual(new Set(['app-1']));
    expect(state.confirmation === null).toBe(done);
    if (error === 'unconfirmed') expect(state.confirmError).toBe(plans.PURCHASE_UNCONFIRMED);
    else if (error) expect(state.confirmError).toContain(error);
    else expect(state.confirmError).toBe('');
    expect(state).toMatchObject({ busy: false, confirmChecking: false });
  });
});
