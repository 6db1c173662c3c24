import { defineStore } from 'pinia';
import { defaultSettings, errorMessage, loadSettings, saveSettings, type AppSettings } from '@tessaline/core';
import { invoke } from '../host';
import { useUiStore } from './ui';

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
      const before = this.settings[key];
      this.settings = { ...this.settings, [key]: value };
      if (key === 'autostart') {
        // the switch must not show a value the system did not take
        invoke('set_autostart', { enabled: Boolean(value) }).catch((failure: unknown) => {
          if (this.settings.autostart === value) this.settings = { ...this.settings, autostart: before as boolean };
          useUiStore().showError('Could not change start at log-on', errorMessage(failure, 'Please try again.'));
        });
      } else {
        // autostart lives in the system, not in the stored settings
        const { autostart: _autostart, ...stored } = this.settings;
        saveSettings(stored).catch(() => {});
      }
      if (key === 'theme') applyTheme(value);
    },
  },
});
