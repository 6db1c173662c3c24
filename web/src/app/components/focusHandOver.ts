import { watch, type Ref } from 'vue';

// The keyboard goes where the eye goes: a dialog or sheet that opens takes the focus, and what opened
// it gets the focus back when it closes, so that the next Tab neither reaches controls behind it nor
// starts again at the top of the page.

// A control that is disabled or removed while focused leaves the focus on the page.
export function focusDropped(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}

// Moves the focus into `into`; the returned call gives it back to what had it, unless the user has
// since put it somewhere outside. An opener that has gone or cannot take it (disabled meanwhile)
// leaves it to `fallback`, the caller's next best place, rather than to the page.
export function takeFocus(into: HTMLElement, fallback?: () => HTMLElement | null): () => void {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  into.focus();
  const ours = () => focusDropped() || into.contains(document.activeElement);
  return () => {
    if (!ours()) return;
    if (opener?.isConnected) opener.focus();
    if (ours()) fallback?.()?.focus();
  };
}

// The same for a sheet shown while `open` is true: it runs after the render, so the sheet is there
// when it opens and, fading out, still holds the focus when it closes.
export function useSheetFocus(open: () => boolean, sheet: Ref<HTMLElement | null>): void {
  let giveBack: (() => void) | null = null;
  watch(
    open,
    (isOpen) => {
      giveBack?.();
      giveBack = isOpen && sheet.value ? takeFocus(sheet.value) : null;
    },
    { flush: 'post' },
  );
}
