import { flavorOfConfig, type BridgeState, type BridgeStatus, type VpnBridge } from '@tessaline/core';
import { invoke, listen, type Unlisten } from '../host';

export interface StatusSnapshot {
  state: string;
  active: string | null;
  since_unix: number | null;
  last_handshake_unix: number | null;
}

export function mapTunnelState(state: string): BridgeState {
  switch (state) {
    case 'connecting':
    case 'reconnecting':
      return 'connecting';
    case 'connected':
      return 'connected';
    case 'disconnecting':
      return 'disconnecting';
    case 'failed':
      return 'error';
    default:
      return 'idle';
  }
}

export function toBridgeStatus(snapshot: StatusSnapshot | null | undefined): BridgeStatus {
  if (!snapshot) return { state: 'idle', bytesRx: 0, bytesTx: 0 };
  const status: BridgeStatus = { state: mapTunnelState(snapshot.state), bytesRx: 0, bytesTx: 0 };
  if (typeof snapshot.last_handshake_unix === 'number') status.lastHandshakeTs = snapshot.last_handshake_unix;
  return status;
}

export { flavorOfConfig };

export const desktopVpnBridge: VpnBridge = {
  async connect(config) {
    await invoke('tunnel_install_config', { wgQuick: config, flavor: flavorOfConfig(config), name: 'Tessaline' });
  },
  async disconnect() {
    await invoke('tunnel_disconnect');
  },
  async installConfig({ wgQuick, flavor, name }) {
    await invoke('tunnel_install_config', { wgQuick, flavor, name });
  },
  async getStatus() {
    try {
      return toBridgeStatus(await invoke<StatusSnapshot>('tunnel_status'));
    } catch {
      return { state: 'idle', bytesRx: 0, bytesTx: 0 };
    }
  },
  onStatusChange(callback) {
    let stopped = false;
    let unlisten: Unlisten | null = null;
    listen<StatusSnapshot>('tunnel:state', (snapshot) => {
      try {
        callback(toBridgeStatus(snapshot));
      } catch {
        // a listener's failure stays with it
      }
    })
      .then((stop) => {
        if (stopped) stop();
        else unlisten = stop;
      })
      .catch(() => {});
    return () => {
      stopped = true;
      unlisten?.();
      unlisten = null;
    };
  },
};
