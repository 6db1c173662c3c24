export type BridgeState =
  | 'idle'
  | 'connecting'
  | 'connected'
  | 'disconnecting'
  | 'error'
  | 'awaiting_permission'
  | 'permission_granted'
  | 'permission_denied'
  | 'permission_granted_retry';

export interface BridgeStatus {
  state: BridgeState;
  bytesRx: number;
  bytesTx: number;
  lastHandshakeTs?: number;
  errorMessage?: string;
}

export type TunnelFlavor = 'wg' | 'awg';

// What the desktop's tunnel service is handed: a whole configuration, its flavour and a name.
export interface TunnelInstall {
  wgQuick: string;
  flavor: TunnelFlavor;
  name: string;
}

export interface VpnBridge {
  connect(config: string): Promise<void>;
  disconnect(): Promise<void>;
  getStatus(): Promise<BridgeStatus>;
  onStatusChange(callback: (status: BridgeStatus) => void): () => void;
  tcpPing?(host: string, timeoutMs: number): Promise<number>;
  isVpnActive?(): Promise<boolean>;
  // Desktop: installs a region's tunnel under the region's name.
  installConfig?(install: TunnelInstall): Promise<void>;
}

type StatusCallback = (status: BridgeStatus) => void;

let bridge: VpnBridge | null = null;
const waiting = new Set<StatusCallback>();

export function setVpnBridge(next: VpnBridge): void {
  bridge = next;
  for (const callback of [...waiting]) {
    try {
      next.onStatusChange(callback);
    } catch {
      // a bridge that cannot subscribe leaves that listener deaf
    }
  }
  waiting.clear();
}

export function getVpnBridge(): VpnBridge {
  if (!bridge) throw new Error('@tessaline/core: VpnBridge not initialised.');
  return bridge;
}

export function onBridgeStatusChange(callback: StatusCallback): () => void {
  if (bridge) return bridge.onStatusChange(callback);
  waiting.add(callback);
  return () => {
    waiting.delete(callback);
  };
}
