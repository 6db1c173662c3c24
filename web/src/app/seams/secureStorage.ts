import type { SecureStorage } from '@tessaline/core';
import { invoke } from '../host';

// Rejections (CommandError objects or plain framework texts) pass through unchanged.
export const desktopSecureStorage: SecureStorage = {
  async getItem(key) {
    const value = await invoke<string | null | undefined>('secure_get', { key });
    return value ?? null;
  },
  async setItem(key, value) {
    await invoke('secure_set', { key, value });
  },
  async removeItem(key) {
    await invoke('secure_remove', { key });
  },
};
