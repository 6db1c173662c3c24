import { defineStore } from 'pinia';
import {
  KEYS,
  SLOT_LABEL,
  disconnectTunnel,
  dnsOverrideFor,
  ensureDeviceSlot,
  errorMessage,
  userFailureText,
  httpStatusOf,
  installRegionTunnel,
  isActivePlan,
  listRegions,
  loadUserProfile,
  readCachedRegions,
  regionProbesRunning,
  releaseDevice,
  storage,
  subscriptionOrCached,
  withTimeLimit,
  writeActiveSession,
  writeCachedRegions,
  DeviceNotAuthorizedError,
  getNetworkMonitor,
  type NetworkState,
  type Region,
} from '@tessaline/core';
import { invoke } from '../host';
import type { StatusSnapshot } from '../seams/vpnBridge';
import { useUiStore } from './ui';
import { useConfigStore } from './config';
import { START_PROFILE_LIMIT_MS, restoreSession } from './session';
import {
  DEVICE_TOAST_MS,
  NOT_AUTHORIZED_TEXT,
  PLAN_TOAST_MS,
  TEXT,
  TOASTS,
  connectErrorText,
  regionsFailure,
  switchingText,
} from './connTexts';
import { readPlan } from './connPlan';
import { actedSince, currentIntent, pageState, regionsForProtocol, sessionText, stopPoll, type TrafficSample } from './connState';
import {
  leaveAccount,
  leftAccount,
  readTunnelStatus,
  reconcileTunnelStatus,
  startSignedIn,
  statusArrived,
  takeDownLeftTunnel,
  whenStatusKnown,
} from './connStart';

export type ConnPhase = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface TunnelStats {
  rx_bytes: number;
  tx_bytes: number;
  rtt_ms: number | null;
}

export interface DeviceSlot {
  id: number;
  label: string;
  current: boolean;
  activeServerName: null;
  serverCount: number;
  createdAt: string | null;
}

export const POLL_MS = 3000;
export const DISCONNECT_FALLBACK_MS = 1500;
export const SWITCH_PAUSE_MS = 400;
// The whole road before the install (plan, slot, region) answers within this, whatever stalls.
export const CONNECT_ROAD_LIMIT_MS = 15_000;

type Prepared =
  | { kind: 'stale' | 'silent' | 'slowServers' | 'noPlan' | 'noSlot' | 'noRegion' }
  | { kind: 'panelFailed'; failure: unknown }
  | { kind: 'ready'; region: Region; slotId: number };

// The step the connect road is waiting in, for the words when its limit passes.
type RoadStep = { now: 'plan' | 'slot' | 'region' };

const initialState = () => ({
  phase: 'idle' as ConnPhase,
  stageText: '',
  slots: [] as DeviceSlot[],
  currentSlotId: null as number | null,
  // every region the panel listed; `regions` is the part the protocol setting offers
  listedRegions: [] as Region[],
  regions: [] as Region[],
  selected: null as string | null,
  // the region of the tunnel that runs or is being installed; `selected` is the next connect's
  tunnelRegion: null as Region | null,
  bytesUp: 0,
  bytesDown: 0,
  sessionStartMs: 0,
  // the last two traffic samples of the service, with the page's time of their arrival
  samples: [] as TrafficSample[],
  // false until the service's first status after the start has come: the phase is a guess till then
  statusKnown: false,
  // the last status read failed while none was known: the state is not known, and a press asks again
  statusUnread: false,
  _isSwitching: false,
});

function lowestPing(regions: Region[]): Region | null {
  let best: Region | null = null;
  for (const region of regions) if (!best || region.ping < best.ping) best = region;
  return best;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export const useConnStore = defineStore('conn', {
  state: initialState,
  getters: {
    selectedRegion: (s): Region | null => s.regions.find((r) => r.code === s.selected) ?? null,
    isBusy: (s) => s.phase === 'connecting' || s.phase === 'disconnecting',
    shownTunnelRegion(): Region | null {
      return this.tunnelRegion ?? this.selectedRegion;
    },
    // The region of the tunnel that runs or is being brought up (during a region switch, the one
    // switched to); null when none is. It can differ from the selection after a protocol change.
    runningRegion(): Region | null {
      if (this.phase !== 'connected' && this.phase !== 'connecting') return null;
      return this.tunnelRegion ?? this.selectedRegion;
    },
  },
  actions: {
    // One profile read at a time, whoever asks; a reply that comes after a sign-out is dropped.
    loadSlots(): Promise<void> {
      if (pageState.slotsLoading) return pageState.slotsLoading;
      const account = pageState.slotsAccount;
      const loading = (async () => {
        try {
          const profile = await loadUserProfile();
          if (account !== pageState.slotsAccount) return;
          this.slots = profile.devices.map((d) => ({
            id: Number(d.id),
            label: d.name,
            current: d.current,
            activeServerName: null,
            serverCount: 0,
            createdAt: d.lastSeen ?? null,
          }));
          // a slot known meanwhile (the connect made or found one) is never replaced by a late profile
          const current = this.slots.find((s) => s.current)?.id ?? null;
          if (this.currentSlotId === null && current !== null) {
            this.currentSlotId = current;
            // Only this installation's own slot is remembered: another computer's must never be taken.
            await storage.setItem(KEYS.slotId, String(current)).catch(() => {});
          }
        } catch {
          if (account === pageState.slotsAccount) this.slots = [];
        }
      })();
      pageState.slotsLoading = loading;
      const done = () => {
        if (pageState.slotsLoading === loading) pageState.slotsLoading = null;
      };
      loading.then(done, done);
      return loading;
    },

    // Regions of the chosen protocol; the selection stays valid (else the lowest ping).
    applyRegions(list: Region[]) {
      this.listedRegions = list;
      this.regions = regionsForProtocol(list, useConfigStore().settings.protocol);
      if (this.selected === null || !this.regions.some((r) => r.code === this.selected)) {
        this.selected = lowestPing(this.regions)?.code ?? this.selected;
      }
    },

    // A new protocol setting shows at once the region the next connect will use; a running
    // tunnel stays where it is until the user acts.
    applyProtocol() {
      this.regions = regionsForProtocol(this.listedRegions, useConfigStore().settings.protocol);
      if (this.selected !== null && this.regions.some((r) => r.code === this.selected)) return;
      const best = lowestPing(this.regions)?.code;
      if (best !== undefined) this.selected = best;
    },

    // Gives the listing's failure (already told by a toast), or null when the panel listed.
    async loadRegions(): Promise<{ failure: unknown } | null> {
      // a listing asked for the account before a sign-out is dropped, as its profile is
      const account = pageState.slotsAccount;
      const signedOut = () => account !== pageState.slotsAccount;
      try {
        // The listing needs no slot: a stalled profile holds it only as long as the start holds for
        // the profile, and fills the slots in when it comes. A known slot saves the profile read.
        if (!this.slots.length && this.currentSlotId === null) {
          await withTimeLimit('The panel', START_PROFILE_LIMIT_MS, () => this.loadSlots()).catch(() => {});
        }
        const list = await listRegions();
        if (signedOut()) return null;
        if (list.length) {
          await writeCachedRegions(list);
          this.applyRegions(list);
          return null;
        }
        const sub = await subscriptionOrCached().catch(() => null);
        if (signedOut()) return null;
        if (sub?.is_expired) {
          this.regions = [];
          return null;
        }
        const cached = await readCachedRegions();
        if (!signedOut()) this.applyRegions(cached);
        return null;
      } catch (failure) {
        if (signedOut()) return null;
        await this.reportRegionsFailure(failure);
        return { failure };
      }
    },

    async reportRegionsFailure(failure: unknown) {
      const ui = useUiStore();
      const judged = regionsFailure(failure);
      if (judged.kind !== 'other') {
        this.regions = [];
        const [title, body] = TOASTS[judged.kind];
        ui.showError(title, body);
        return;
      }
      console.warn('[loadRegions] fetch failed, falling back to cache:', judged.text);
      const cached = await readCachedRegions();
      if (cached.length) {
        this.applyRegions(cached);
        return;
      }
      this.regions = [];
      if (judged.shown && judged.shown !== '{}') ui.showError("Couldn't load regions", judged.shown.slice(0, 240));
    },

    selectRegion(code: string) {
      // the selection picked again moves a tunnel that still runs in another region
      if (code === this.selected && (this.runningRegion?.code ?? code) === code) return;
      this.selected = code;
      if (this.phase !== 'connected' && this.phase !== 'connecting') return;
      const mine = ++pageState.switchGeneration;
      const text = switchingText(this.selectedRegion?.name);
      // the old tunnel goes; the new one's region is the selection's until its connect installs it
      this.tunnelRegion = null;
      this._isSwitching = true;
      this.phase = 'connecting';
      this.stageText = text;
      // The flag belongs to the newest switch: an older one that finds itself overtaken
      // leaves it alone, or the newer switch would show "Disconnected" for a moment.
      const current = () => mine === pageState.switchGeneration;
      void (async () => {
        await this.disconnect().catch(() => {});
        if (!current()) return;
        await sleep(SWITCH_PAUSE_MS);
        if (!current()) return;
        this.phase = 'connecting';
        this.stageText = text;
        try {
          await this.connect();
        } finally {
          if (current()) this._isSwitching = false;
        }
      })();
    },

    // null: stop without a word (a newer action took over, or the session could not be restored
    // and the screen now asks the user to sign in). One read of the plan (a plan that ended since
    // it was cached is refused here, not by the install); when the read fails or stalls, the
    // account's cached plan decides, and without one the read's failure is said.
    async checkPlan(isStale: () => boolean): Promise<'active' | 'none' | { unread: unknown } | null> {
      let read = await readPlan();
      if (isStale()) return null;
      // an ended session says nothing about the plan: restore it and ask once more
      if (!read.answered && httpStatusOf(read.failure) === 401) {
        const restored = await restoreSession();
        if (isStale() || !restored) return null;
        read = await readPlan();
        if (isStale()) return null;
      }
      if (read.answered) return isActivePlan(read.plan) ? 'active' : 'none';
      if (read.cached) return isActivePlan(read.cached) ? 'active' : 'none';
      return { unread: read.failure };
    },

    // This installation's slot: the one known, else the one the panel gives it (one creation,
    // at most one device list); no profile is read for it. Gives the failure when the panel did
    // not answer or answered with an error: that says nothing about the account's slots.
    async ensureSlot(isStale: () => boolean): Promise<{ failure: unknown } | null> {
      if (this.currentSlotId !== null) return null;
      const outcome = await ensureDeviceSlot(SLOT_LABEL);
      if (isStale()) return null;
      if (outcome.kind === 'failed') return { failure: outcome.failure };
      if (outcome.kind === 'none' || !Number.isFinite(Number(outcome.id))) return null;
      await storage.setItem(KEYS.slotId, String(outcome.id)).catch(() => {});
      this.currentSlotId = Number(outcome.id);
      return null;
    },

    // The selected region when it fits the protocol setting, after one reload when needed.
    // A listing that failed with nothing fitting gives its failure: it says nothing of the locations.
    async regionForConnect(isStale: () => boolean): Promise<Region | { failure: unknown } | null> {
      const fits = () => {
        const region = this.selectedRegion;
        const protocol = useConfigStore().settings.protocol;
        return region && (protocol !== 'wg' && protocol !== 'awg' ? true : region.protocol === protocol) ? region : null;
      };
      if (fits()) return fits();
      const failed = await this.loadRegions();
      if (isStale()) return null;
      return fits() ?? failed;
    },

    // Everything before the install: plan, slot, region. Reads nothing twice.
    async prepareConnect(isStale: () => boolean, step: RoadStep): Promise<Prepared> {
      step.now = 'plan';
      const plan = await this.checkPlan(isStale);
      if (plan === null || isStale()) return { kind: 'stale' };
      // told as the read failed: no answer, or the panel's error
      if (typeof plan === 'object') return { kind: 'panelFailed', failure: plan.unread };
      if (plan === 'none') return { kind: 'noPlan' };
      step.now = 'slot';
      const slot = await this.ensureSlot(isStale);
      if (isStale()) return { kind: 'stale' };
      if (slot) return { kind: 'panelFailed', failure: slot.failure };
      if (this.currentSlotId === null) return { kind: 'noSlot' };
      step.now = 'region';
      const region = await this.regionForConnect(isStale);
      if (isStale()) return { kind: 'stale' };
      if (region && 'failure' in region) return { kind: 'panelFailed', failure: region.failure };
      return region ? { kind: 'ready', region, slotId: this.currentSlotId } : { kind: 'noRegion' };
    },

    async connect() {
      // a sign-out has begun: nothing of the account being left starts
      if (pageState.leaving) return;
      const generation = ++pageState.connectGeneration;
      pageState.connectAwaiting = generation;
      try {
        await this.runConnect(generation);
      } finally {
        if (pageState.connectAwaiting === generation) pageState.connectAwaiting = null;
      }
    },

    async runConnect(generation: number) {
      pageState.intent = 'connect';
      const before = { phase: this.phase, stageText: this.stageText };
      let outOfTime = false;
      const isStale = () => outOfTime || generation !== pageState.connectGeneration;
      const ui = useUiStore();

      // the click is answered at once; a region switch keeps its own words
      if (this.phase !== 'connecting') {
        // no tunnel runs: the one this brings up is for the selection, not for an earlier attempt's region
        if (this.phase !== 'connected') this.tunnelRegion = null;
        this.phase = 'connecting';
        this.stageText = TEXT.connecting;
      }
      let limitTimer: ReturnType<typeof setTimeout> | undefined;
      const step: RoadStep = { now: 'plan' };
      // Past the limit, the panel is named only when one of its reads is what is still awaited.
      const outOfTimeKind = (): Prepared =>
        step.now === 'region' && regionProbesRunning() ? { kind: 'slowServers' } : { kind: 'silent' };
      const prepared = await Promise.race([
        this.prepareConnect(isStale, step),
        new Promise<Prepared>((resolve) => {
          limitTimer = setTimeout(() => resolve(outOfTimeKind()), CONNECT_ROAD_LIMIT_MS);
        }),
      ]);
      clearTimeout(limitTimer);
      if (generation !== pageState.connectGeneration) return;
      outOfTime = true;

      // a running tunnel stays shown as running: only the connect was refused
      const backToBefore = (fallback: ConnPhase, text: string) => {
        if (before.phase === 'connected' && this.phase === 'connecting') {
          this.phase = 'connected';
          this.stageText = text;
        } else if (this.phase === 'connecting') {
          this.phase = fallback;
          this.stageText = fallback === 'idle' ? '' : text;
        }
      };
      switch (prepared.kind) {
        case 'stale':
          // the session could not be restored: the screen asks the user to sign in
          pageState.intent = 'disconnect';
          if (this.phase === 'connecting') {
            this.phase = before.phase === 'connecting' ? 'idle' : before.phase;
            this.stageText = before.phase === 'connecting' ? '' : before.stageText;
          }
          return;
        case 'silent':
          backToBefore('error', TEXT.panelSilent);
          return;
        case 'slowServers':
          backToBefore('error', TEXT.serversSlow);
          return;
        case 'panelFailed':
          backToBefore('error', connectErrorText(prepared.failure));
          return;
        case 'noPlan':
          pageState.intent = 'disconnect';
          backToBefore('idle', before.phase === 'connected' ? before.stageText : '');
          ui.showError(...TOASTS.planRequired, undefined, PLAN_TOAST_MS);
          window.dispatchEvent(new CustomEvent('tessaline:subscription-required'));
          return;
        case 'noSlot':
          this.phase = 'error';
          this.stageText = TEXT.noSlot;
          ui.showError(...TOASTS.deviceUnavailable, undefined, DEVICE_TOAST_MS);
          return;
        case 'noRegion':
          this.phase = 'error';
          this.stageText = TEXT.noRegion;
          ui.showError(...TOASTS.noLocation);
          return;
      }
      outOfTime = false;
      const { region, slotId } = prepared;

      const settings = useConfigStore().settings;
      const protocol = settings.protocol === 'wg' || settings.protocol === 'awg' ? settings.protocol : region.protocol;
      if (this.phase !== 'connecting') {
        this.phase = 'connecting';
        this.stageText = TEXT.connecting;
      }
      this.tunnelRegion = region;
      this._startConnPoll();
      pageState.pendingInstalls++;
      try {
        const result = await installRegionTunnel(
          {
            slotId,
            serverId: region.serverId,
            serverType: protocol === 'awg' ? 'amneziawg' : 'wireguard',
            regionName: region.name,
            dnsOverride: dnsOverrideFor(settings.dns),
          },
          isStale,
        );
        if (result === 'aborted') return;
        // overtaken by a disconnect: take down what was just installed
        if (isStale() && currentIntent() === 'disconnect') await this.disconnect();
      } catch (failure) {
        if (isStale()) return;
        this.phase = 'error';
        this.stageText = connectErrorText(failure);
        if (failure instanceof DeviceNotAuthorizedError) this.offerRelease(failure);
      } finally {
        pageState.pendingInstalls--;
      }
    },

    offerRelease(failure: DeviceNotAuthorizedError) {
      const ui = useUiStore();
      const slotId = failure.slotId ?? this.currentSlotId;
      const action =
        slotId === null
          ? undefined
          : {
              label: 'Release this device',
              onClick: () => {
                releaseDevice(slotId).then(
                  () => {
                    ui.clearError();
                    void this.connect();
                  },
                  (releaseFailure: unknown) => ui.showError('Release failed', userFailureText(releaseFailure)),
                );
              },
            };
      ui.showError('Device not registered', failure.message || NOT_AUTHORIZED_TEXT, action);
    },

    async disconnect() {
      const before = { phase: this.phase, stageText: this.stageText };
      pageState.connectGeneration++;
      pageState.intent = 'disconnect';
      pageState.lastConnectedAt = null;
      this._stopConnPoll();
      if (!this._isSwitching) {
        this.phase = 'disconnecting';
        this.stageText = TEXT.disconnecting;
      }
      let failure: { reason: unknown } | null = null;
      await disconnectTunnel().catch((reason: unknown) => {
        failure = { reason };
      });
      if (this._isSwitching) return;
      if (failure !== null) {
        // Nothing says the tunnel is down: back to what was shown before the click, with the
        // reason; only a service that reports "disconnected" turns it idle.
        if (this.phase === 'disconnecting') {
          this.phase = before.phase === 'disconnecting' ? 'error' : before.phase;
          this.stageText = errorMessage((failure as { reason: unknown }).reason, TEXT.disconnectFailed);
        }
        try {
          this.onTunnelState(await invoke<StatusSnapshot>('tunnel_status'));
        } catch {
          // the service is not there to ask
        }
        return;
      }
      setTimeout(() => {
        if (this.phase === 'disconnecting') this.onDisconnected();
      }, DISCONNECT_FALLBACK_MS);
    },

    onTunnelState(snapshot: StatusSnapshot | null | undefined) {
      const state = snapshot?.state;
      this.statusKnown = true;
      statusArrived();
      if (takeDownLeftTunnel(state)) {
        // a tunnel of an account that has been left: it is being taken down, nothing of it is kept
        this.phase = 'disconnecting';
        this.stageText = TEXT.disconnecting;
        return;
      }
      // Until this page's connect has handed its configuration over, the service's teardown of the
      // tunnel before it (one still running) is not this connect's: the connect shows its own steps.
      const teardown = state === 'disconnected' || state === 'disconnecting';
      if (teardown && pageState.connectAwaiting === pageState.connectGeneration && this.phase === 'connecting') return;
      if (state !== 'connected' && state !== 'connecting' && state !== 'reconnecting' && state !== 'disconnecting') {
        // the core's own listener drops the saved session for these
        pageState.savedSession = null;
      }
      switch (state) {
        case 'connected':
          this.onConnected(snapshot!);
          return;
        case 'connecting':
        case 'reconnecting':
          if (this.phase !== 'connecting') {
            this.phase = 'connecting';
            this.stageText = TEXT.connecting;
          }
          return;
        case 'disconnecting':
          this.phase = 'disconnecting';
          this.stageText = TEXT.disconnecting;
          return;
        case 'failed':
          this.phase = 'error';
          this.stageText = TEXT.gatewayFailed;
          return;
        default:
          if (!this._isSwitching) this.onDisconnected();
      }
    },

    onConnected(snapshot: StatusSnapshot) {
      this._stopConnPoll();
      // a repeated status keeps the line shown with a running tunnel (a failed disconnect's)
      if (this.phase !== 'connected') this.stageText = '';
      this.phase = 'connected';
      if (this.sessionStartMs === 0) {
        this.sessionStartMs = typeof snapshot.since_unix === 'number' ? snapshot.since_unix * 1000 : Date.now();
      }
      pageState.lastConnectedAt = this.sessionStartMs;
      // only the region the tunnel was brought up for: a guess from the selection would outlive a restart
      const region = this.tunnelRegion;
      if (!region) return;
      const session = { region: { ...region }, connectedAt: this.sessionStartMs };
      // The service repeats "connected" every few seconds: write the protected store only on a change.
      const text = sessionText(session);
      if (text === pageState.savedSession) return;
      pageState.savedSession = text;
      void writeActiveSession(session);
    },

    onTunnelStats(stats: TunnelStats | null | undefined) {
      if (!stats) return;
      this.bytesDown = Number(stats.rx_bytes) || 0;
      this.bytesUp = Number(stats.tx_bytes) || 0;
      this.samples = [...this.samples.slice(-1), { up: this.bytesUp, down: this.bytesDown, at: Date.now() }];
    },

    onDisconnected() {
      this._stopConnPoll();
      pageState.savedSession = null;
      void writeActiveSession(null);
      this.phase = 'idle';
      this.stageText = '';
      // a "disconnected" of the previous tunnel during a connect leaves the region of the one coming up
      if (currentIntent() === 'disconnect') this.tunnelRegion = null;
      this.sessionStartMs = 0;
      this.bytesUp = 0;
      this.bytesDown = 0;
      this.samples = [];
    },

    // The start's reads (connStart.ts).
    readTunnelStatus() {
      return readTunnelStatus(this);
    },

    reconcileTunnelStatus() {
      return reconcileTunnelStatus(this);
    },

    startSignedIn(autoConnect: () => boolean) {
      return startSignedIn(this, autoConnect);
    },

    whenStatusKnown() {
      return whenStatusKnown(this);
    },

    // Sign out pressed: the account's connect at launch and any connect of it end here.
    leaveAccount() {
      leaveAccount(this);
    },

    _startConnPoll() {
      if (pageState.poll !== null) return;
      pageState.poll = setInterval(() => void this.pollOnce(), POLL_MS);
    },

    async pollOnce() {
      if (this.phase !== 'connecting') {
        this._stopConnPoll();
        return;
      }
      // Until the install call has answered, the service still reports the previous tunnel.
      if (pageState.pendingInstalls > 0) return;
      // an answer that comes after a disconnect or another connect tells of the tunnel before it
      const asked = pageState.connectGeneration;
      try {
        const snapshot = await invoke<StatusSnapshot>('tunnel_status');
        if (pageState.pendingInstalls === 0 && !actedSince(asked)) this.onTunnelState(snapshot);
      } catch {
        // the next tick asks again
      }
      if (this.phase !== 'connecting') this._stopConnPoll();
    },

    _stopConnPoll() {
      stopPoll();
    },

    resetState() {
      this._stopConnPoll();
      pageState.slotsAccount++;
      pageState.slotsLoading = null;
      // what the service has said stays known across accounts
      const { statusKnown, statusUnread } = this;
      this.$reset();
      Object.assign(this, { statusKnown, statusUnread });
      leftAccount();
    },
  },
});

// Reconnect when the network comes back after a drop, for a connection that had lasted.
export const RECONNECT_MIN_CONNECTED_MS = 10_000;
export const RECONNECT_DELAY_MS = 700;

getNetworkMonitor().onChange((state: NetworkState) => {
  const reconnect = pageState.reconnect;
  const previous = reconnect.last;
  reconnect.last = state;
  if (previous === null || previous === state) return;
  if (state === 'offline') {
    const since = pageState.lastConnectedAt;
    reconnect.armed =
      useConfigStore().settings.reconnectOnNetworkChange === true &&
      pageState.intent === 'connect' &&
      since !== null &&
      Date.now() - since >= RECONNECT_MIN_CONNECTED_MS;
    return;
  }
  if (!reconnect.armed) return;
  reconnect.armed = false;
  if (reconnect.timer !== null) clearTimeout(reconnect.timer);
  reconnect.timer = setTimeout(() => {
    reconnect.timer = null;
    const conn = useConnStore();
    if (pageState.intent === 'connect' && (conn.phase === 'idle' || conn.phase === 'error')) {
      conn.connect().catch(() => {});
    }
  }, RECONNECT_DELAY_MS);
});
