import { defineStore } from 'pinia';
import { invoke } from '../host';
import { mapTunnelState, type StatusSnapshot } from '../seams/vpnBridge';

// The connection store's frame: tunnel state from the desktop's events and the disconnect.
// Regions and the connect road come with the connection work.
export type ConnPhase = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface RegionRef {
  code: string;
  name: string;
}

export interface TunnelStats {
  rx_bytes: number;
  tx_bytes: number;
  rtt_ms: number | null;
}

function phaseOf(state: string): ConnPhase {
  const mapped = mapTunnelState(state);
  return mapped === 'idle' || mapped === 'connecting' || mapped === 'connected' || mapped === 'disconnecting'
    ? mapped
    : 'error';
}

const initialState = () => ({
  phase: 'idle' as ConnPhase,
  stage: '',
  selectedRegion: null as RegionRef | null,
  stats: null as TunnelStats | null,
  lastError: null as string | null,
});

export const useConnStore = defineStore('conn', {
  state: initialState,
  getters: {
    busy: (s) => s.phase === 'connecting' || s.phase === 'disconnecting',
  },
  actions: {
    async loadRegions() {},
    async reconcileTunnelStatus() {
      this.onTunnelState(await invoke<StatusSnapshot>('tunnel_status'));
    },
    async connect() {},
    async disconnect() {
      try {
        await invoke('tunnel_disconnect');
      } catch {
        // the tunnel reports its own state
      }
    },
    onTunnelState(snapshot: StatusSnapshot | null) {
      if (!snapshot) return;
      this.phase = phaseOf(snapshot.state);
      this.stage = this.phase === 'connecting' ? 'Connecting…' : this.phase === 'disconnecting' ? 'Disconnecting…' : '';
    },
    onTunnelStats(stats: TunnelStats | null) {
      this.stats = stats;
    },
    resetState() {
      this.$patch(initialState());
    },
  },
});
