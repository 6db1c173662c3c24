import { listen } from './host';
import { useAuthStore } from './stores/auth';
import { useConnStore, type TunnelStats } from './stores/conn';
import type { StatusSnapshot } from './seams/vpnBridge';

// The desktop's five events, subscribed in order for the page's life; a failed subscription
// stops the later ones.
export async function subscribeBackendEvents(): Promise<void> {
  const conn = useConnStore();
  const auth = useAuthStore();
  const ignore = () => {};
  await listen<StatusSnapshot>('tunnel:state', (snapshot) => conn.onTunnelState(snapshot));
  await listen<TunnelStats>('tunnel:stats', (stats) => conn.onTunnelStats(stats));
  await listen('hotkey-toggle-connect', async () => {
    if (!auth.token) return;
    // before the service's first status the phase is a guess: the shortcut acts on that status
    await conn.whenStatusKnown();
    if (!auth.token) return;
    if (conn.phase === 'connected' || conn.isBusy) conn.disconnect().catch(ignore);
    else conn.connect().catch(ignore);
  });
  await listen('tray-connect', () => {
    if (auth.token) conn.connect().catch(ignore);
  });
  await listen('tray-disconnect', () => {
    conn.disconnect().catch(ignore);
  });
}
