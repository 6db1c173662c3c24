import { panelAnsweredSince, panelCallsSent, panelJson } from '../request';
import { KEYS, storage } from '../storage';
import { getVpnBridge, type VpnBridge } from '../vpnBridge';
import { PANEL_CALL_LIMIT_MS, PROBE_LIMIT_MS, withTimeLimit } from '../timeLimit';
import { detectCountry } from './country';

// A server as GET /client-portal/servers lists it (the fields read here).
export interface PanelServer {
  id: number;
  name?: string | null;
  display_name?: string | null;
  location?: string | null;
  server_type?: string | null;
  server_category?: string | null;
  endpoint_host?: string | null;
}

export type RegionProtocol = 'wg' | 'awg';

export interface Region {
  code: string;
  name: string;
  country: string;
  countryCode?: string;
  ping: number;
  load: number;
  protocol: RegionProtocol;
  serverId: number;
  serverCategory: string;
  serverType: string;
  endpointHost?: string;
}

export const FAILED_PING = 999;
const TCP_PING_LIMIT_MS = 1500;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function categoryOf(value: unknown, trim: boolean): string {
  if (value === undefined || value === null) return 'vpn';
  const raw = String(value);
  return (trim ? raw.trim() : raw).toLowerCase();
}

function typeOf(value: unknown, trim: boolean): string {
  if (value === undefined || value === null) return 'wireguard';
  const raw = String(value);
  return (trim ? raw.trim() : raw).toLowerCase();
}

function isTunnelType(type: string): boolean {
  return type === 'wireguard' || type === 'amneziawg';
}

export function isUsableServer(server: { server_type?: unknown; server_category?: unknown }): boolean {
  return categoryOf(server.server_category, true) !== 'proxy' && isTunnelType(typeOf(server.server_type, true));
}

export function isUsableRegion(region: Partial<Region> | null | undefined): boolean {
  if (!region || region.serverType === undefined || region.serverCategory === undefined) return false;
  return isUsableServer({ server_type: region.serverType, server_category: region.serverCategory });
}

export function usableRegions(regions: ReadonlyArray<Partial<Region>> | null | undefined): Region[] {
  if (!Array.isArray(regions)) return [];
  return regions.filter((r): r is Region => {
    if (!r || typeof r !== 'object') return false;
    if (categoryOf(r.serverCategory, false) === 'proxy') return false;
    if (r.serverType !== undefined && r.serverType !== null && !isTunnelType(String(r.serverType).toLowerCase())) return false;
    return r.protocol === 'wg' || r.protocol === 'awg';
  });
}

export function regionCode(server: PanelServer): string {
  const source =
    [text(server.display_name), text(server.location), text(server.name)].find((t) => t !== '') ?? `server-${server.id}`;
  const short = source.replace(/[^A-Za-z0-9]/g, '').slice(0, 8).toUpperCase();
  return short ? `${short}-${server.id}` : `S${server.id}`;
}

export function regionOfServer(server: PanelServer): Region {
  const found = detectCountry(text(server.location), text(server.display_name), text(server.name));
  const region: Region = {
    code: regionCode(server),
    name: text(server.location) || text(server.name),
    country: found?.name ?? (text(server.location) || text(server.name) || ''),
    ping: 0,
    load: 0.5,
    protocol: typeof server.server_type === 'string' && server.server_type.toLowerCase() === 'amneziawg' ? 'awg' : 'wg',
    serverId: server.id,
    serverCategory: categoryOf(server.server_category, false),
    serverType: typeOf(server.server_type, false),
  };
  if (found) region.countryCode = found.code;
  if (server.endpoint_host) region.endpointHost = server.endpoint_host;
  return region;
}

export const UNREADABLE_LIST_TEXT = "The panel's answer could not be read. Try again in a moment.";

// One listing of the panel's servers as regions, not probed. An answer that is no JSON at all
// (a proxy's HTML page) is told as such, never in the browser engine's own words.
export async function listServerRegions(): Promise<Region[]> {
  const servers = await withTimeLimit('The server list', PANEL_CALL_LIMIT_MS, (signal) =>
    // past the browser's cache: a second request for the same address would wait behind a stalled one
    panelJson<PanelServer[]>('/servers', { signal, cache: 'no-store' }),
  ).catch((failure: unknown) => {
    throw failure instanceof SyntaxError ? new Error(UNREADABLE_LIST_TEXT) : failure;
  });
  if (servers === null) return [];
  if (!Array.isArray(servers)) throw new Error('The panel answered the server list with something that is not a list');
  return servers.filter(isUsableServer).map(regionOfServer);
}

async function installedBridge(): Promise<VpnBridge | null> {
  try {
    return getVpnBridge();
  } catch {
    return null;
  }
}

async function probe(region: Region, bridge: VpnBridge | null): Promise<number> {
  if (bridge?.tcpPing && region.endpointHost) {
    try {
      const rtt = await bridge.tcpPing(region.endpointHost, TCP_PING_LIMIT_MS);
      if (typeof rtt === 'number' && rtt >= 0) return rtt;
    } catch {
      // fall through to the panel's probe
    }
  }
  try {
    const reply = await withTimeLimit('The probe', PROBE_LIMIT_MS, (signal) =>
      panelJson<{ rtt_ms?: number | null }>(`/servers/${region.serverId}/probe`, { signal }),
    );
    return reply && reply.rtt_ms !== undefined && reply.rtt_ms !== null ? reply.rtt_ms : FAILED_PING;
  } catch {
    return FAILED_PING;
  }
}

// As many probes at once as the page's network stack sends to one server (six connections per
// origin): a probe's 5 s then count from its own start, never from a wait in the browser's queue.
export const PROBES_AT_ONCE = 6;

export async function probeRegions(regions: Region[]): Promise<Region[]> {
  const bridge = await installedBridge();
  const pings: number[] = new Array(regions.length);
  let next = 0;
  const worker = async () => {
    while (next < regions.length) {
      const at = next++;
      pings[at] = await probe(regions[at], bridge);
    }
  };
  await Promise.all(Array.from({ length: Math.min(PROBES_AT_ONCE, regions.length) }, worker));
  return regions.map((region, i) => ({ ...region, ping: pings[i] }));
}

// One listing-and-probe round at a time: a caller that comes while one runs (the start, Home,
// the picker, a connect) shares it, so two rounds never split the page's connections. A round
// belongs to the session it started under: after a change of account a new one starts. A
// listing unanswered for a while although the panel has answered a later call is stalled: the
// caller starts a new round, and the stalled round's callers take the new round's outcome if
// their own fails.
interface Round {
  session: string | null;
  round: Promise<Region[]>;
  // set once the panel has listed the servers: from then on only their probes run
  listed: { done: boolean };
  // the panel calls sent before this round began, and when it began
  callsBefore: number;
  startedAt: number;
  replacedBy: Round | null;
}
let roundInFlight: Round | null = null;

// A listing that has waited this long is slow rather than on its way (a round started beside a
// listing merely in flight would double the probes).
export const LISTING_STALLED_MS = 3000;

function stalled(round: Round): boolean {
  return !round.listed.done && Date.now() - round.startedAt >= LISTING_STALLED_MS && panelAnsweredSince(round.callsBefore);
}

function outcomeOf(entry: Round): Promise<Region[]> {
  return entry.round.catch((failure: unknown) => (entry.replacedBy ? outcomeOf(entry.replacedBy) : Promise.reject(failure)));
}

export async function listRegions(): Promise<Region[]> {
  const session = await storage.getItem(KEYS.token).catch(() => null);
  const running = roundInFlight;
  if (running && running.session === session && !stalled(running)) return outcomeOf(running);
  const listed = { done: false };
  const callsBefore = panelCallsSent();
  const round = (async () => {
    const regions = await listServerRegions();
    listed.done = true;
    return probeRegions(regions);
  })();
  const entry: Round = { session, round, listed, callsBefore, startedAt: Date.now(), replacedBy: null };
  if (running && running.session === session) running.replacedBy = entry;
  roundInFlight = entry;
  const clear = () => {
    if (roundInFlight === entry) roundInFlight = null;
  };
  round.then(clear, clear);
  return outcomeOf(entry);
}

// True while the current round waits only for the servers' probes, not for the panel's listing.
export function regionProbesRunning(): boolean {
  return roundInFlight?.listed.done === true;
}

export async function serverIdForRegion(code: string): Promise<number> {
  const region = (await listServerRegions()).find((r) => r.code === code);
  if (!region) throw new Error(`Unknown region: ${code}`);
  return region.serverId;
}
