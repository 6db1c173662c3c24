import { defineStore } from 'pinia';
import { absoluteAssetUrl, fetchBranding } from '@tessaline/core';

export const PRODUCT_NAME = 'Tessaline';

export const useBrandingStore = defineStore('branding', {
  state: () => ({
    customer_app_name: PRODUCT_NAME,
    customer_logo_url: null as string | null,
    support_email: null as string | null,
    loaded: false,
  }),
  actions: {
    async load() {
      if (this.loaded) return;
      try {
        const info = await fetchBranding();
        if (info) {
          this.customer_app_name = info.customer_app_name || info.app_name || PRODUCT_NAME;
          this.customer_logo_url = absoluteAssetUrl(info.customer_logo_url || info.logo_url);
          this.support_email = info.support_email.trim() || null;
        }
      } catch {
        // the defaults stay
      }
      this.loaded = true;
    },
    async reload() {
      this.customer_app_name = PRODUCT_NAME;
      this.customer_logo_url = null;
      this.support_email = null;
      this.loaded = false;
      await this.load();
    },
  },
});
