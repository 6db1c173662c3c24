// The help desk's thread memory; the help desk itself comes with its own screen.
let threadId: string | null = null;

export function currentSupportThread(): string | null {
  return threadId;
}

export function forgetSupportThread(): void {
  threadId = null;
}
