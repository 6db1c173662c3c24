import { isActivePlan, type Region, type SubscriptionInfo } from '@tessaline/core';

// The Home screen's texts and its speed arithmetic, apart from the component.
export function statusText(phase: string, stage: string): string {
  switch (phase) {
    case 'connected':
      return 'Connected';
    case 'connecting':
      return stage || 'Connecting…';
    case 'disconnecting':
      return 'Disconnecting…';
    case 'error':
      return 'Not connected';
    default:
      return 'Disconnected';
  }
}

export function subText(phase: string, stage: string): string {
  switch (phase) {
    case 'connected':
      return stage || 'Your Internet is private.';
    case 'connecting':
      return '';
    case 'error':
      return stage || 'Something went wrong. Try again.';
    default:
      return 'Your Internet is not private.';
  }
}

// The sub line is a failure's: in "error", and with a running tunnel a failed disconnect left.
export function subIsFailure(phase: string, stage: string): boolean {
  return phase === 'error' || (phase === 'connected' && stage !== '');
}

// How the region button names a region: its country, else its own name.
export function regionLabel(region: Region): string {
  return region.country || region.name;
}

// The line under the region button while a tunnel runs in another region than the selection
// (a protocol chosen since): the choice waits for the next connect. Empty otherwise.
export function nextConnectText(running: Region | null, selected: Region | null): string {
  if (!running || !selected || running.code === selected.code) return '';
  // two servers of one country are told apart by their names
  const label = regionLabel(selected) === regionLabel(running) ? selected.name : regionLabel(selected);
  return `${label} applies at the next connect.`;
}

// `unread`: the plan read got no answer ("silent") or a failure ("failed") and nothing is cached for
// this account, so no plan was seen: say so rather than claim there is none.
export type PlanUnread = false | 'silent' | 'failed';

export function planText(loading: boolean, sub: SubscriptionInfo | null, unread: PlanUnread = false): string {
  if (loading) return 'Checking plan…';
  if (unread === 'silent') return 'Panel not answering';
  if (unread === 'failed') return 'Plan not checked';
  if (!isActivePlan(sub)) return sub?.is_expired ? 'Plan expired' : 'No active plan';
  const expiry = sub?.expiry_date ? new Date(sub.expiry_date) : null;
  if (!expiry || Number.isNaN(expiry.getTime())) return 'Plan active';
  return `Valid until ${expiry.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' })}`;
}

export interface SpeedBaseline {
  up: number;
  down: number;
  at: number;
}

export interface Speeds {
  up: number;
  down: number;
}

// One tick of the speed row: counter growth since the last tick, in Mbps.
export function speedTick(
  connected: boolean,
  counters: { up: number; down: number },
  baseline: SpeedBaseline,
  shown: Speeds,
  now: number,
): { shown: Speeds; baseline: SpeedBaseline } {
  const next = { up: counters.up, down: counters.down, at: now };
  if (!connected) return { shown: { up: 0, down: 0 }, baseline: next };
  const elapsed = (now - baseline.at) / 1000;
  if (elapsed > 0 && (baseline.up !== 0 || baseline.down !== 0)) {
    const rate = (bytes: number) => (Math.max(0, bytes) / elapsed) * 8 / 1_000_000;
    return { shown: { up: rate(counters.up - baseline.up), down: rate(counters.down - baseline.down) }, baseline: next };
  }
  return { shown, baseline: next };
}
