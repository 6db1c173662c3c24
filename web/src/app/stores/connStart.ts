import { readActiveSession, type Region } from '@tessaline/core';
import { invoke } from '../host';
import type { StatusSnapshot } from '../seams/vpnBridge';
import { actedSince, pageHasActed, pageState, stopPoll } from './connState';

// The start's reads of the tunnel service and the panel, and the guards that keep them from
// undoing what the user did meanwhile, or from acting for an account that is being left.

// What of the connection store the start uses (the store calls in with itself).
export interface StartConn {
  phase: string;
  stageText: string;
  statusKnown: boolean;
  statusUnread: boolean;
  tunnelRegion: Region | null;
  listedRegions: Region[];
  regions: Region[];
  selected: string | null;
  readonly selectedRegion: Region | null;
  onTunnelState(snapshot: StatusSnapshot | null | undefined): void;
  loadRegions(): Promise<unknown>;
  connect(): Promise<void>;
}

// A tunnel still coming up (a reload during a connect, the service reconnecting) has a region too.
export function runsTunnel(state: string | undefined): boolean {
  return state === 'connected' || state === 'connecting' || state === 'reconnecting';
}

// The tunnel's state before anything else is known; a running tunnel is named at once by the
// record of the region it was brought up for, not by a selection the list makes later.
// A read that fails (the service is not there, or the desktop's call limit passed) tells nothing
// of the tunnel: the status stays unknown, and the next press asks again.
export function readTunnelStatus(conn: StartConn): Promise<void> {
  if (pageState.statusReading) return pageState.statusReading;
  conn.statusUnread = false;
  const reading = (async () => {
    const asked = pageState.connectGeneration;
    try {
      const snapshot = await invoke<StatusSnapshot>('tunnel_status');
      if (runsTunnel(snapshot?.state) && conn.tunnelRegion === null) {
        const saved = (await readActiveSession())?.region;
        if (saved && conn.tunnelRegion === null && !actedSince(asked)) conn.tunnelRegion = saved;
      }
      applyStartStatus(conn, snapshot, asked);
      conn.statusKnown = true;
      statusArrived();
    } catch {
      if (!conn.statusKnown) conn.statusUnread = true;
    } finally {
      pageState.statusReading = null;
    }
  })();
  pageState.statusReading = reading;
  return reading;
}

// Wakes the presses that wait for the service's first status.
export function statusArrived(): void {
  for (const wake of pageState.statusWaiters.splice(0)) wake();
}

export async function reconcileTunnelStatus(conn: StartConn): Promise<void> {
  const asked = pageState.connectGeneration;
  try {
    const snapshot = await invoke<StatusSnapshot>('tunnel_status');
    conn.statusKnown = true;
    statusArrived();
    // a connect or disconnect since it was asked owns the selection and the tunnel's region
    if (actedSince(asked)) return;
    if (runsTunnel(snapshot?.state)) {
      const saved = (await readActiveSession())?.region;
      if (actedSince(asked)) return;
      // the tunnel may be in a region the protocol setting no longer offers: every listed one counts
      const found = saved
        ? conn.listedRegions.find((r) => (saved.serverId !== undefined && r.serverId === saved.serverId) || r.code === saved.code)
        : undefined;
      // the selection stays one the protocol setting offers
      if (found && conn.regions.some((r) => r.code === found.code)) conn.selected = found.code;
      // A tunnel whose server has left the list (or whose list did not load) still runs there:
      // its saved record names it until the tunnel ends. Without one the selection is the best
      // guess, as the title bar shows it; a connect started meanwhile knows its own region.
      if (conn.tunnelRegion === null) conn.tunnelRegion = found ?? saved ?? conn.selectedRegion;
    }
    applyStartStatus(conn, snapshot, asked);
  } catch {
    // the tunnel service may not be there yet
  }
}

// A status the start read for itself (asked at the act count `asked`). An act of the page
// since it was asked is newer than what it says; once the page has connected or disconnected
// at all, the tunnel being down is that act's to show (its own steps, its ending, the
// service's events).
export function applyStartStatus(conn: StartConn, snapshot: StatusSnapshot | null | undefined, asked: number): void {
  if (actedSince(asked)) return;
  const down = !runsTunnel(snapshot?.state) && snapshot?.state !== 'disconnecting';
  if (down && pageHasActed()) return;
  conn.onTunnelState(snapshot);
}

// The rest of the start once signed in: the regions, the service's status again, and the
// connect at launch. A connect or disconnect of the user meanwhile, or a sign-out, cancels that
// connect: the user's act is newer than the setting.
export async function startSignedIn(conn: StartConn, autoConnect: () => boolean): Promise<void> {
  const begun = pageState.connectGeneration;
  const account = pageState.slotsAccount;
  const cancelled = () => actedSince(begun) || account !== pageState.slotsAccount || pageState.leaving;
  await conn.loadRegions().catch(() => {});
  if (cancelled()) return;
  await reconcileTunnelStatus(conn);
  if (cancelled()) return;
  // an idle phase before any status is the page's guess: a tunnel may run
  if (autoConnect() && conn.statusKnown && conn.selectedRegion && conn.phase === 'idle') conn.connect().catch(() => {});
}

// Before the service's first status the page does not know whether a tunnel runs: a press of
// the switch or the shortcut waits for a status (the running read's, a new read's when the last
// failed, or an event's) and gives whether one came. No limit of the page's own: the desktop's
// call has one, and a press that acted before the answer would act on a guess.
export async function whenStatusKnown(conn: StartConn): Promise<boolean> {
  if (conn.statusKnown) return true;
  const reading = readTunnelStatus(conn);
  let wake: () => void = () => {};
  const arrived = new Promise<void>((resolve) => (wake = resolve));
  pageState.statusWaiters.push(wake);
  await Promise.race([reading, arrived]);
  pageState.statusWaiters = pageState.statusWaiters.filter((waiter) => waiter !== wake);
  return conn.statusKnown;
}

// Sign out was pressed: from now on no connect of the account being left starts or goes on and
// nothing it reads is kept (every run and read checks the counts moved here).
export function leaveAccount(conn: StartConn): void {
  pageState.leaving = true;
  pageState.accountLeft = true;
  pageState.connectGeneration++;
  pageState.intent = 'disconnect';
  pageState.lastConnectedAt = null;
  pageState.slotsAccount++;
  pageState.slotsLoading = null;
  stopPoll();
  if (conn.phase === 'connecting' || conn.phase === 'connected') {
    conn.phase = 'disconnecting';
    conn.stageText = 'Disconnecting…';
  }
}

// The sign-out is over; a tunnel of the account left is still taken down until the next sign-in.
export function leftAccount(): void {
  pageState.leaving = false;
}

export function enteredAccount(): void {
  pageState.accountLeft = false;
}

// A tunnel that comes up for an account that has been left is taken down, once per coming up.
export function takeDownLeftTunnel(state: string | undefined): boolean {
  if (!pageState.accountLeft) return false;
  if (!runsTunnel(state)) {
    pageState.takingDown = false;
    return false;
  }
  if (!pageState.takingDown) {
    pageState.takingDown = true;
    invoke('tunnel_disconnect').catch(() => {
      pageState.takingDown = false;
    });
  }
  return true;
}
