import { defineStore } from 'pinia';
import { defaultSettings, loadSettings, saveSettings, type AppSettings } from '@tessaline/core';
import { invoke } from '../host';

export type DesktopSettings = AppSettings & { autostart: boolean };

function applyTheme(theme: unknown): void {
  document.documentElement.setAttribute('data-theme', String(theme));
}

export const useConfigStore = defineStore('config', {
  state: () => ({ settings: { ...defaultSettings(), autostart: false } as DesktopSettings }),
  actions: {
    async load() {
      const settings = await loadSettings();
      const autostart = await invoke<boolean>('autostart_enabled').then(
        (on) => on === true,
        () => false,
      );
      this.settings = { ...settings, autostart };
      applyTheme(this.settings.theme);
    },
    patch<K extends keyof DesktopSettings>(key: K, value: DesktopSettings[K]) {
      this.settings = { ...this.settings, [key]: value };
      if (key === 'autostart') {
        invoke('set_autostart', { enabled: Boolean(value) }).catch(() => {});
      } else {
        // autostart lives in the system, not in the stored settings
        const { autostart: _autostart, ...stored } = this.settings;
        saveSettings(stored).catch(() => {});
      }
      if (key === 'theme') applyTheme(value);
    },
  },
});
