import type { ActiveSession, Region } from '@tessaline/core';

// What the connection store keeps beside its state, once per page: its reset leaves these alone.
export const pageState = {
  // Every connect and disconnect moves it on; a connect run that sees another value is stale.
  connectGeneration: 0,
  intent: 'disconnect' as 'connect' | 'disconnect',
  lastConnectedAt: null as number | null,
  switchGeneration: 0,
  poll: null as ReturnType<typeof setInterval> | null,
  // Install calls not answered yet; the status poll waits for them.
  pendingInstalls: 0,
  // The active session last written, so repeated statuses do not rewrite it.
  savedSession: null as string | null,
  // The profile read that fills the slots, shared by everyone who asks; the count moves on at each
  // reset (a sign-out), so a read for the account before is dropped.
  slotsLoading: null as Promise<void> | null,
  slotsAccount: 0,
  // The status read of the tunnel service that runs while no status is known; a press waits for it.
  statusReading: null as Promise<void> | null,
  // Presses waiting for the service's first status, woken by any status (a read's or an event's).
  statusWaiters: [] as Array<() => void>,
  // From the press of Sign out until the sign-out is over: no connect starts.
  leaving: false,
  // From the press of Sign out until the next sign-in: a tunnel that comes up is taken down.
  accountLeft: false,
  takingDown: false,
  // The connect run whose install has not answered yet: the service still reports the tunnel
  // before it (a teardown that is still running), not this connect's.
  connectAwaiting: null as number | null,
  reconnect: { last: null as 'online' | 'offline' | null, armed: false, timer: null as ReturnType<typeof setTimeout> | null },
};

// The service's byte counters as one sample reported them, with the page's time of its arrival.
export interface TrafficSample {
  up: number;
  down: number;
  at: number;
}

export function currentIntent(): 'connect' | 'disconnect' {
  return pageState.intent;
}

// True once this page has connected or disconnected (by the user, a tray item, a switch or the
// launch's auto-connect): the start's own status reads never undo that act.
export function pageHasActed(): boolean {
  return pageState.connectGeneration !== 0;
}

// True when the page has connected or disconnected since the act count was `asked`.
export function actedSince(asked: number): boolean {
  return pageState.connectGeneration !== asked;
}

export function stopPoll(): void {
  if (pageState.poll !== null) clearInterval(pageState.poll);
  pageState.poll = null;
}

// With a fixed protocol only its regions are offered; "auto" offers all.
export function regionsForProtocol(regions: Region[], protocol: string): Region[] {
  return protocol === 'wg' || protocol === 'awg' ? regions.filter((r) => r.protocol === protocol) : regions;
}

export function sessionText(session: ActiveSession): string {
  return JSON.stringify(session);
}
