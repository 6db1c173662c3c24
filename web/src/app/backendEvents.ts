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
  // one shortcut press at a time waits for the service's first status
  let shortcutWaiting = false;
  await listen('hotkey-toggle-connect', async () => {
    if (!auth.token) return;
    if (!conn.statusKnown) {
      // before the service's first status the phase is a guess: the shortcut acts on that status,
      // and not at all when none came (Home says the service is not answering)
      if (shortcutWaiting) return;
      shortcutWaiting = true;
      const known = await conn.whenStatusKnown().finally(() => (shortcutWaiting = false));
      if (!known || !auth.token) return;
    }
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
