import { defineStore } from 'pinia';

export interface ToastError {
  title: string;
  body: string;
  action?: { label: string; onClick: () => void };
  autoDismissMs?: number;
}

// One toast at a time; a new one replaces the old.
let dismissTimer: ReturnType<typeof setTimeout> | null = null;

function cancelDismiss(): void {
  if (dismissTimer !== null) clearTimeout(dismissTimer);
  dismissTimer = null;
}

export const useUiStore = defineStore('ui', {
  state: () => ({ error: null as ToastError | null }),
  actions: {
    showError(title: string, body: string, action?: ToastError['action'], autoDismissMs?: number) {
      cancelDismiss();
      this.error = { title, body, action, autoDismissMs };
      if (autoDismissMs !== undefined && autoDismissMs > 0) {
        dismissTimer = setTimeout(() => this.clearError(), autoDismissMs);
      }
    },
    clearError() {
      cancelDismiss();
      this.error = null;
    },
  },
});
