import type { NetworkMonitor, NetworkState } from '@tessaline/core';

export const desktopNetworkMonitor: NetworkMonitor = {
  onChange(callback) {
    const report = () => callback((navigator.onLine ? 'online' : 'offline') as NetworkState);
    window.addEventListener('online', report);
    window.addEventListener('offline', report);
    queueMicrotask(report);
    return () => {
      window.removeEventListener('online', report);
      window.removeEventListener('offline', report);
    };
  },
};
