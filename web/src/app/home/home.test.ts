import { describe, expect, it } from 'vitest';
import { flagImage, resolveFlagCode } from './flags';
import { nextConnectText, planText, speedTick } from './homeTexts';

describe('flag resolution', () => {
  const cases: Array<[string | null, string | null, string]> = [
    ['USA EAST', null, 'US'],
    ['EU-NL', null, 'NL'],
    [null, 'Germany', 'DE'],
    ['FRANKFUR-1', 'Germany', 'DE'],
    ['UK-2', null, 'GB'],
    ['US1', null, 'US'],
    ['NEWYORK-3', 'Great Britain', 'GB'],
    ['AS-SG-1', null, 'SG'],
    ['X-JP', null, 'JP'],
    ['ATLANTIS-9', null, 'ATLANTIS-9'],
  ];
  it.each(cases)('%s / %s -> %s', (code, country, flag) => {
    expect(resolveFlagCode(code, country)).toBe(flag);
  });

  it('a resolved code without an image gets the placeholder', () => {
    expect(flagImage('DE')).toMatch(/de.*\.svg/);
    expect(flagImage('ATLANTIS-9')).toBeNull();
  });
});

describe('plan text', () => {
  const day = 86_400_000;
  const sub = (fields: Record<string, unknown>) => ({ tier: 'pro', status: 'active', is_expired: false, expiry_date: null, ...fields }) as never;
  it.each([
    ['loading', true, null, 'Checking plan…'],
    ['none', false, null, 'No active plan'],
    ['active without expiry', false, sub({}), 'Plan active'],
    ['expired', false, sub({ is_expired: true }), 'Plan expired'],
    ['past expiry, not marked', false, sub({ expiry_date: new Date(Date.now() - day).toISOString() }), 'No active plan'],
    ['a date', false, sub({ expiry_date: '2099-03-05T12:00:00Z' }), 'Valid until Mar 5, 2099'],
  ])('%s', (_name, loading, info, text) => {
    expect(planText(loading as boolean, info as never)).toBe(text);
  });

  it.each([
    ['silent', 'Panel not answering'],
    ['failed', 'Plan not checked'],
  ] as const)('a read that got %s with nothing cached says so', (unread, text) => {
    expect(planText(false, null, unread)).toBe(text);
  });
});

describe('speed ticks', () => {
  const start = { up: 0, down: 0, at: 0 };
  it('the first tick after connecting shows nothing; then the growth per second; a quiet tick is 0', () => {
    let state = speedTick(true, { up: 1_000_000, down: 2_000_000 }, start, { up: 0, down: 0 }, 1000);
    expect(state.shown).toEqual({ up: 0, down: 0 });
    state = speedTick(true, { up: 1_250_000, down: 3_000_000 }, state.baseline, state.shown, 2000);
    expect(state.shown).toEqual({ up: 2, down: 8 });
    state = speedTick(true, { up: 1_250_000, down: 3_000_000 }, state.baseline, state.shown, 3000);
    expect(state.shown).toEqual({ up: 0, down: 0 });
    // a new tunnel starts from its own, lower totals: never negative
    state = speedTick(true, { up: 10, down: 10 }, state.baseline, state.shown, 4000);
    expect(state.shown).toEqual({ up: 0, down: 0 });
    expect(speedTick(false, { up: 5, down: 5 }, state.baseline, { up: 3, down: 3 }, 5000).shown).toEqual({ up: 0, down: 0 });
  });
});

describe('the line under the region button', () => {
  const region = (code: string, country: string, name: string) => ({ code, country, name }) as never;
  const amsterdam = region('AMSTERDA-2', 'Netherlands', 'Amsterdam, NL');
  const frankfurt = region('FRANKFUR-1', 'Germany', 'Frankfurt, DE');
  const berlin = region('BERLIN-4', 'Germany', 'Berlin, DE');
  it.each([
    ['no tunnel runs', null, frankfurt, ''],
    ['the tunnel runs in the selection', frankfurt, frankfurt, ''],
    ['no region selected', amsterdam, null, ''],
    ['the tunnel runs elsewhere', amsterdam, frankfurt, 'Germany applies at the next connect.'],
    ['another server of the same country', frankfurt, berlin, 'Berlin, DE applies at the next connect.'],
  ])('%s', (_name, running, selected, text) => {
    expect(nextConnectText(running, selected)).toBe(text);
  });
});
