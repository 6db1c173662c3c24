import { isActivePlan, type Region, type SubscriptionInfo } from '@tessaline/core';
import type { TrafficSample } from '../stores/connState';

// The Home screen's texts and its speed arithmetic, apart from the component.
// Before the service's first status (`known` false) an idle phase is only the page's guess;
// `unread`: the last status read failed, so nothing is being checked until the next press.
export const STATUS_UNKNOWN = 'Status unknown';
export const SERVICE_SILENT = 'The tunnel service is not answering. Try again.';

export function statusText(phase: string, stage: string, known = true, unread = false): string {
  if (!known && phase === 'idle') return unread ? STATUS_UNKNOWN : 'Checking…';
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

export function subText(phase: string, stage: string, known = true, unread = false): string {
  if (!known && phase === 'idle') return unread ? SERVICE_SILENT : '';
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
export function subIsFailure(phase: string, stage: string, unread = false): boolean {
  return phase === 'error' || (phase === 'connected' && stage !== '') || (phase === 'idle' && unread);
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

export interface Speeds {
  up: number;
  down: number;
}

// The service samples the tunnel's counters this often.
export const SAMPLE_PERIOD_MS = 3000;

// The speed row: the growth between the last two samples over the time between their arrivals,
// in Mbps, until the next sample. Nothing (0) when not connected, before two samples, when
// the last sample is more than two periods old, and for a counter that went back (a new tunnel).
export function speedOf(connected: boolean, samples: readonly TrafficSample[], now: number): Speeds {
  const none = { up: 0, down: 0 };
  if (!connected || samples.length < 2) return none;
  const [before, last] = samples.slice(-2);
  if (now - last.at > 2 * SAMPLE_PERIOD_MS) return none;
  const seconds = (last.at - before.at) / 1000;
  if (!(seconds > 0)) return none;
  const rate = (from: number, to: number) => (Math.max(0, to - from) / seconds) * 8 / 1_000_000;
  return { up: rate(before.up, last.up), down: rate(before.down, last.down) };
}
