import { describe, expect, it } from 'vitest';
import { flagImage, resolveFlagCode } from './flags';
import { nextConnectText, planText, speedOf } from './homeTexts';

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

describe('speed row', () => {
  // samples every 3 s; 2 MB more each way every 3 s is 5.333… Mbps
  const MB = 1_000_000;
  const sample = (at: number, up: number, down = up) => ({ up, down, at });
  const steady = [sample(0, 10 * MB), sample(3000, 12 * MB)];
  const cases: Array<[string, boolean, ReturnType<typeof sample>[], number, { up: number; down: number }]> = [
    ['one sample only', true, [sample(0, 10 * MB)], 500, { up: 0, down: 0 }],
    ['steady, right after the sample', true, steady, 3000, { up: 16 / 3, down: 16 / 3 }],
    ['steady, between two samples', true, steady, 5500, { up: 16 / 3, down: 16 / 3 }],
    ['steady, one sample late but within two periods', true, steady, 9000, { up: 16 / 3, down: 16 / 3 }],
    ['no sample for more than two periods', true, steady, 9001, { up: 0, down: 0 }],
    ['a burst: the whole growth over the time between the samples', true, [sample(0, 0), sample(3000, 3 * MB, 0)], 4000, { up: 8, down: 0 }],
    ['a skipped sample: the growth over the 6 s between arrivals', true, [sample(0, 0), sample(6000, 4 * MB)], 6500, { up: 16 / 3, down: 16 / 3 }],
    ['samples arriving late and early are divided by their own interval', true, [sample(0, 0), sample(3600, 2.4 * MB)], 4000, { up: 16 / 3, down: 16 / 3 }],
    ['counters reset by a reinstall: never negative', true, [sample(0, 50 * MB), sample(3000, 1 * MB)], 3500, { up: 0, down: 0 }],
    ['disconnected', false, steady, 3000, { up: 0, down: 0 }],
  ];
  it.each(cases)('%s', (_name, connected, samples, now, shown) => {
    const speeds = speedOf(connected, samples, now);
    expect(speeds.up).toBeCloseTo(shown.up, 9);
    expect(speeds.down).toBeCloseTo(shown.down, 9);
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
