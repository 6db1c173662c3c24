// What the connection store needs of the account without importing the auth store, so the two
// stores form no import circle: the auth store registers its session restore here.

// A stalled panel holds the start or a sign-in only this long; what is known of the account shows
// meanwhile (at start its cached profile, after a sign-in what the reply said).
export const START_PROFILE_LIMIT_MS = 5000;

let restorer: () => Promise<boolean> = async () => false;

export function setSessionRestorer(restore: () => Promise<boolean>): void {
  restorer = restore;
}

// The panel ended the session: true when it was restored (an automatic account resumes).
export function restoreSession(): Promise<boolean> {
  return restorer();
}
