import { KEYS, storage } from '../storage';
import { panelJson, panelRequest } from '../request';
import { httpStatusOf, SwitchCooldownError } from '../errors';
import { resolveSlot } from '../devices';
import { PANEL_CALL_LIMIT_MS, withTimeLimit } from '../timeLimit';
import { getVpnBridge, type TunnelFlavor } from '../vpnBridge';
import { listServerRegions, serverIdForRegion, type Region } from './regions';

export interface RegionTunnelRequest {
  slotId?: number | string | null;
  serverId: number;
  serverType: 'amneziawg' | 'wireguard';
  regionName: string;
  dnsOverride: string | null | undefined;
}

export interface TunnelConfigResult {
  wgQuick: string;
}

const DNS_OVERRIDES: Record<string, string | null> = {
  cloudflare: '1.1.1.1, 1.0.0.1',
  quad9: '9.9.9.9, 149.112.112.112',
  google: '8.8.8.8, 8.8.4.4',
  adguard: '94.140.14.14, 94.140.15.15',
  server: null,
  system: '',
};

export function dnsOverrideFor(choice: string): string | null | undefined {
  return Object.prototype.hasOwnProperty.call(DNS_OVERRIDES, choice) ? DNS_OVERRIDES[choice] : undefined;
}

const AWG_KEYS = /^[ \t]*(Jc|Jmin|Jmax|S1|S2|H1|H2|H3|H4)[ \t]*=/m;

export function flavorOfConfig(config: string): TunnelFlavor {
  return AWG_KEYS.test(config) ? 'awg' : 'wg';
}

// The first DNS line wherever it stands, indented or not, with its line break.
const DNS_LINE = /^[ \t]*DNS[ \t]*=[^\r\n]*(\r?\n)?/im;
const INTERFACE_HEADER = /^[ \t]*\[Interface\][ \t]*(\r?\n|$)/im;

// Puts the chosen resolvers into the configuration: replaces its DNS line, adds one to
// [Interface] when there is none, or removes it for the system's own resolvers ("").
export function applyDnsOverride(config: string, override: string | null | undefined): string {
  if (typeof override !== 'string') return config;
  const found = DNS_LINE.exec(config);
  if (override === '') {
    return found ? config.slice(0, found.index) + config.slice(found.index + found[0].length) : config;
  }
  if (override.trim() === '') return config;
  const line = `DNS = ${override}`;
  if (found) {
    const lineBreak = found[1] ?? '';
    return config.slice(0, found.index) + line + lineBreak + config.slice(found.index + found[0].length);
  }
  const header = INTERFACE_HEADER.exec(config);
  if (!header) return config;
  const lineBreak = config.includes('\r\n') ? '\r\n' : '\n';
  const at = header.index + header[0].length;
  const headerBreak = header[1] === '' ? lineBreak : '';
  return config.slice(0, at) + headerBreak + line + lineBreak + config.slice(at);
}

// The configuration in each of the panel's reply forms: JSON with config_text or config, or plain text.
export function configTextOf(body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body;
  }
  if (parsed === null || typeof parsed !== 'object') return body;
  const record = parsed as Record<string, unknown>;
  for (const key of ['config_text', 'config']) {
    const value = record[key];
    if (value === undefined || value === null || value === '') continue;
    if (typeof value !== 'string') throw new Error(`The panel's ${key} is not text`);
    return value;
  }
  return body;
}

function lastSwitchKey(slot: number | string): string {
  return `${KEYS.lastSwitch}.${slot}`;
}

async function switchSlot(slot: number | string, serverId: number): Promise<void> {
  if ((await storage.getItem(lastSwitchKey(slot))) === String(serverId)) return;
  try {
    await withTimeLimit('Switching the server', PANEL_CALL_LIMIT_MS, (signal) =>
      panelJson(`/devices/${encodeURIComponent(String(slot))}/switch-server`, {
        method: 'POST',
        body: JSON.stringify({ server_id: serverId }),
        signal,
      }),
    );
  } catch (failure) {
    throw httpStatusOf(failure) === 429 ? new SwitchCooldownError() : failure;
  }
  await storage.setItem(lastSwitchKey(slot), String(serverId));
}

function stopWhenAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw signal.reason;
}

// The configuration of this installation's slot for one server; an aborted `signal` stops it
// between its calls.
export async function fetchServerConfig(serverId: number, signal?: AbortSignal): Promise<TunnelConfigResult> {
  const slot = await resolveSlot(signal);
  stopWhenAborted(signal);
  await switchSlot(slot, serverId);
  stopWhenAborted(signal);
  const body = await withTimeLimit('The tunnel configuration', PANEL_CALL_LIMIT_MS, async (signal) => {
    const response = await panelRequest(`/devices/${encodeURIComponent(String(slot))}/config/${serverId}`, { signal });
    return response.text();
  });
  return { wgQuick: configTextOf(body) };
}

export async function fetchTunnelConfig(code: string, _options?: unknown): Promise<TunnelConfigResult> {
  return fetchServerConfig(await serverIdForRegion(code));
}

// One listing (no probes), one switch when needed, one configuration, one install.
export async function installRegionTunnel(
  request: RegionTunnelRequest,
  isAborted: () => boolean = () => false,
): Promise<'installed' | 'aborted'> {
  // the panel's calls share one limit, so a panel slow on each of them holds the click only once
  const wgQuick = await withTimeLimit('The panel', PANEL_CALL_LIMIT_MS, async (signal) => {
    const regions: Region[] = await listServerRegions();
    if (isAborted()) return null;
    stopWhenAborted(signal);
    const region = regions.find((r) => r.serverId === request.serverId);
    if (!region) throw new Error(`No region found for server_id=${request.serverId}`);
    return (await fetchServerConfig(region.serverId, signal)).wgQuick;
  });
  if (wgQuick === null) return 'aborted';
  if (!wgQuick) throw new Error('panel returned an empty tunnel config');
  const config = applyDnsOverride(wgQuick, request.dnsOverride);
  if (isAborted()) return 'aborted';
  const bridge = getVpnBridge();
  if (!bridge.installConfig) throw new Error('@tessaline/core: this VpnBridge cannot install a configuration.');
  // The configuration decides the flavour: an AmneziaWG tunnel needs its obfuscation keys.
  await bridge.installConfig({ wgQuick: config, flavor: flavorOfConfig(config), name: request.regionName });
  return 'installed';
}

export async function disconnectTunnel(): Promise<void> {
  await getVpnBridge().disconnect();
}
