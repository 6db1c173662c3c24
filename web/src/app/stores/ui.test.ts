import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useUiStore } from './ui';

describe('ui toast', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setActivePinia(createPinia());
  });
  afterEach(() => vi.useRealTimers());

  it('dismisses itself after its time', () => {
    const ui = useUiStore();
    ui.showError('Active plan required', 'Choose a plan', undefined, 3200);
    vi.advanceTimersByTime(3199);
    expect(ui.error?.title).toBe('Active plan required');
    vi.advanceTimersByTime(1);
    expect(ui.error).toBeNull();
  });

  it('a toast that replaces a self-dismissing one stays until cleared', () => {
    const ui = useUiStore();
    ui.showError('Device unavailable', 'a', undefined, 4500);
    ui.showError('Connection failed', 'b');
    vi.advanceTimersByTime(10000);
    expect(ui.error?.title).toBe('Connection failed');
    ui.clearError();
    expect(ui.error).toBeNull();
  });
});
