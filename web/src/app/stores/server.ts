import { defineStore } from 'pinia';
import { changePanelOrigin, checkPanelAddress, loadPanelOrigin } from '@tessaline/core';
import { useBrandingStore } from './branding';

export const useServerStore = defineStore('server', {
  state: () => ({ origin: null as string | null, hydrated: false }),
  actions: {
    async hydrate() {
      try {
        this.origin = await loadPanelOrigin();
      } catch {
        this.origin = null;
      }
      this.hydrated = true;
    },
    async change(address: string) {
      const check = await checkPanelAddress(address);
      await changePanelOrigin(check.origin);
      this.origin = check.origin;
      useBrandingStore().reload().catch(() => {});
      return check;
    },
  },
});
