export type NetworkState = 'online' | 'offline';

export interface NetworkMonitor {
  onChange(callback: (state: NetworkState) => void): () => void;
}

const silentMonitor: NetworkMonitor = { onChange: () => () => {} };

let installed: NetworkMonitor = silentMonitor;
// Every registered callback and the unsubscribe of its current subscription.
const subscriptions = new Map<(state: NetworkState) => void, () => void>();

function subscribe(callback: (state: NetworkState) => void): () => void {
  try {
    return installed.onChange(callback);
  } catch {
    return () => {};
  }
}

function safely(fn: () => void): void {
  try {
    fn();
  } catch {
    // an unsubscribe that throws is already gone as far as we are concerned
  }
}

const facade: NetworkMonitor = {
  onChange(callback) {
    subscriptions.set(callback, subscribe(callback));
    return () => {
      const unsubscribe = subscriptions.get(callback);
      subscriptions.delete(callback);
      if (unsubscribe) safely(unsubscribe);
    };
  },
};

export function setNetworkMonitor(monitor: NetworkMonitor): void {
  for (const unsubscribe of subscriptions.values()) safely(unsubscribe);
  installed = monitor;
  for (const callback of [...subscriptions.keys()]) subscriptions.set(callback, subscribe(callback));
}

export function getNetworkMonitor(): NetworkMonitor {
  return facade;
}
