import type { SupportImageUpload } from './records';

// A help-desk message whose send failed after its screen was gone (Back during a slow send, or a
// 401 that sent the user to sign in). It is kept for the account that wrote it until a screen
// of that account takes it back; sign-out drops it.
export interface KeptSupportDraft {
  account: string;
  text: string;
  image: SupportImageUpload | null;
  error: string;
}

let kept: KeptSupportDraft | null = null;
const watchers = new Set<() => void>();

export function keepSupportDraft(draft: KeptSupportDraft): void {
  kept = draft;
  for (const watcher of [...watchers]) watcher();
}

// The kept draft, once, and only for the account it belongs to.
export function takeSupportDraft(account: string): KeptSupportDraft | null {
  if (!kept || kept.account !== account) return null;
  const draft = kept;
  kept = null;
  return draft;
}

// Called when a draft is kept; the returned function stops the calls.
export function watchSupportDraft(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

export function dropSupportDraft(): void {
  kept = null;
}
