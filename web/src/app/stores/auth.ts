import { defineStore } from 'pinia';
import { toRaw } from 'vue';
import {
  KEYS,
  accountIdOf,
  autoBootstrap,
  bindAccount,
  cacheProfile,
  autoRecover,
  autoResume,
  clearSlotKeys,
  ensureDevice,
  errorMessage,
  forgetSupportThread,
  loadUserProfile,
  markLegacyAccount,
  passwordLogin,
  readAccountMarkers,
  readCachedProfile,
  readToken,
  registerAccount,
  storage,
  withTimeLimit,
  TimeLimitError,
  type AccountMarkers,
  type AccountResult,
  type UserProfile,
} from '@tessaline/core';
import { invoke } from '../host';
import { useConnStore } from './conn';
import { enteredAccount } from './connStart';
import { accountFailureText, describeAuthError } from './authErrors';
import { START_PROFILE_LIMIT_MS, setSessionRestorer } from './session';

export { START_PROFILE_LIMIT_MS };

export const SIGNED_IN_MARKER = 'dpapi-managed';
export const SIGNED_IN_KEY = 'tessaline.signedIn';
export const DEVICE_LABEL = 'Windows';

export type AutoMode = 'checking' | 'automatic' | 'legacy' | 'storage-error';

export const SESSION_ENDED_TEXT = 'Your session has ended. Please sign in again.';

// One restore at a time, whatever number of calls the panel refused meanwhile.
let restoring: Promise<boolean> | null = null;
// Moves on when Sign out is pressed: a read of the account before it is not kept.
let accountEpoch = 0;

export function accountMode(markers: AccountMarkers, hasToken: boolean): Exclude<AutoMode, 'checking' | 'storage-error'> {
  if (markers.hasAutoDeviceKey) return 'automatic';
  if (markers.hasLegacyAccount || hasToken) return 'legacy';
  return 'automatic';
}

export const useAuthStore = defineStore('auth', {
  state: () => ({
    token: (localStorage.getItem(SIGNED_IN_KEY) !== null ? SIGNED_IN_MARKER : null) as string | null,
    user: null as UserProfile | null,
    loading: false,
    error: null as string | null,
    bootstrapped: false,
    hydrated: false,
    autoMode: 'checking' as AutoMode,
    // counts sessions restored after the panel ended one; screens reload their data on it
    sessionRestores: 0,
  }),
  actions: {
    markSignedIn(user: UserProfile) {
      enteredAccount();
      this.token = SIGNED_IN_MARKER;
      this.user = user;
      localStorage.setItem(SIGNED_IN_KEY, '1');
    },
    markSignedOut() {
      this.token = null;
      this.user = null;
      localStorage.removeItem(SIGNED_IN_KEY);
    },

    // After a sign-in: a device slot for this installation and a fresh profile; failures are silent.
    async settleDevice() {
      const epoch = accountEpoch;
      try {
        const slotId = await ensureDevice(DEVICE_LABEL);
        if (epoch !== accountEpoch) return;
        if (slotId !== null && slotId !== undefined) {
          await storage.setItem(KEYS.slotId, String(slotId)).catch(() => {});
        }
        const user = await loadUserProfile();
        if (epoch !== accountEpoch) return;
        this.user = user;
        void cacheProfile(user);
      } catch {
        // the signed-in state stands without it
      }
    },

    async hydrate(force = false) {
      if (this.bootstrapped && !force) return;
      this.bootstrapped = true;
      this.hydrated = false;
      this.error = null;
      let tokenRead: string | null = null;
      let loading: Promise<UserProfile> | null = null;
      try {
        const markers = await readAccountMarkers();
        tokenRead = await readToken();
        let legacy = markers.hasLegacyAccount;
        if (tokenRead && !markers.hasAutoDeviceKey) {
          await markLegacyAccount();
          legacy = true;
        }
        this.autoMode = accountMode({ ...markers, hasLegacyAccount: legacy }, !!tokenRead);
        if (!tokenRead && this.autoMode === 'automatic') {
          await this.autoSignIn();
        } else if (!tokenRead) {
          // no session to read with: the sign-in screen asks for one
          this.markSignedOut();
        } else {
          const profile = loadUserProfile();
          loading = profile;
          await this.takeProfile(await withTimeLimit('The panel', START_PROFILE_LIMIT_MS, () => profile));
        }
      } catch (failure) {
        await this.recoverFromFailedStart(failure, tokenRead);
        if (loading && failure instanceof TimeLimitError) {
          void this.takeLateProfile(loading, tokenRead, (user) => this.takeProfile(user));
        }
      }
      this.hydrated = true;
    },

    async takeProfile(user: UserProfile) {
      // a token stored before its account was recorded learns it here
      await bindAccount(accountIdOf(user)).catch(() => {});
      this.markSignedIn(user);
      // the slot is made behind the start: a slow panel must not hold the boot screen
      void this.settleDevice();
    },

    // The profile read the start or a sign-in stopped waiting for, taken when it answers for the
    // same session.
    async takeLateProfile(loading: Promise<UserProfile>, tokenRead: string | null, take: (user: UserProfile) => Promise<void> | void) {
      const epoch = accountEpoch;
      try {
        const user = await loading;
        if (!this.token || (await readToken()) !== tokenRead || epoch !== accountEpoch) return;
        this.error = null;
        await take(user);
      } catch {
        // the start went on with what it had
      }
    },

    // Signs in with a sign-in's profile. When only the reply's user came in time, the rest fills in
    // when it answers, unless a newer profile has been taken meanwhile.
    takeSignIn(result: AccountResult) {
      this.markSignedIn(result.user);
      const known = result.user;
      if (!result.pending) return;
      void this.takeLateProfile(result.pending, result.token, (user) => {
        if (toRaw(this.user) !== known) return;
        this.user = user;
        void cacheProfile(user);
      });
    },

    async recoverFromFailedStart(failure: unknown, tokenRead: string | null) {
      if (tokenRead) {
        let stillSame = true;
        try {
          stillSame = (await readToken()) === tokenRead;
        } catch {
          stillSame = true;
        }
        if (stillSame) {
          this.token = SIGNED_IN_MARKER;
          this.user = await readCachedProfile().catch(() => null);
          this.error = errorMessage(failure, 'Could not refresh your account. Please try again.');
          return;
        }
      }
      this.markSignedOut();
      // still "storage-error" here means a forced run could not read the storage either
      if (this.autoMode === 'checking' || this.autoMode === 'storage-error') {
        this.autoMode = 'storage-error';
        this.error = 'Protected account storage is unavailable. Your existing account has not been changed.';
      } else if (this.autoMode === 'automatic') {
        try {
          const result = await autoResume();
          this.markSignedIn(result.user);
          this.error = null;
        } catch {
          this.error = accountFailureText(failure, 'Could not restore your account. Try again.');
        }
      }
    },

    // The panel ended the session (a 401; the request layer has dropped the token). An automatic
    // account resumes with its device key as at start-up; otherwise, or when that fails, the
    // user is signed out and sees the sign-in or the account set-up screen with the reason.
    restoreSession(): Promise<boolean> {
      if (!restoring) {
        restoring = this.runRestore().finally(() => {
          restoring = null;
        });
      }
      return restoring;
    },

    async runRestore(): Promise<boolean> {
      if (!this.token) return false;
      if (this.autoMode === 'automatic') {
        try {
          const result = await autoResume();
          this.markSignedIn(result.user);
          void cacheProfile(result.user);
          this.error = null;
          this.sessionRestores++;
          return true;
        } catch (failure) {
          this.markSignedOut();
          this.error = accountFailureText(failure, 'Could not restore your account. Try again.');
          return false;
        }
      }
      this.markSignedOut();
      this.error = SESSION_ENDED_TEXT;
      return false;
    },

    async autoSignIn() {
      if (this.loading) return;
      this.loading = true;
      this.error = null;
      try {
        const markers = await readAccountMarkers();
        const hasToken = !!(await readToken());
        if (markers.hasLegacyAccount && !markers.hasAutoDeviceKey) {
          throw new Error('An existing account was found. Sign in instead of creating a new one.');
        }
        if (!markers.hasAutoDeviceKey && hasToken) {
          throw new Error('An account may already be on this computer. Retry recovery instead of creating a new account.');
        }
        const result = markers.hasAutoDeviceKey
          ? await autoResume(START_PROFILE_LIMIT_MS)
          : await autoBootstrap(START_PROFILE_LIMIT_MS);
        this.takeSignIn(result);
        if (!result.pending) void cacheProfile(result.user);
      } catch (failure) {
        this.error = accountFailureText(failure, 'Account setup failed. Try again.');
        throw failure;
      } finally {
        this.loading = false;
      }
    },

    async recoverAutoAccount(code: string) {
      this.loading = true;
      this.error = null;
      try {
        await useConnStore().disconnect().catch(() => {});
        const result = await autoRecover(code);
        this.markSignedIn(result.user);
        void cacheProfile(result.user);
        await useConnStore().loadRegions().catch(() => {});
      } catch (failure) {
        this.error = errorMessage(failure, 'Account recovery failed.');
        throw failure;
      } finally {
        this.loading = false;
      }
    },

    async passwordSignIn(signIn: () => Promise<AccountResult>) {
      this.loading = true;
      this.error = null;
      try {
        let result: AccountResult;
        try {
          result = await signIn();
          await markLegacyAccount();
          this.takeSignIn(result);
        } catch (failure) {
          this.error = describeAuthError(failure);
          throw failure;
        }
        await this.settleDevice();
      } finally {
        this.loading = false;
      }
    },

    signIn(identifier: string, password: string) {
      return this.passwordSignIn(() => passwordLogin(identifier, password, START_PROFILE_LIMIT_MS));
    },

    register(request: { username: string; password: string }) {
      return this.passwordSignIn(() => registerAccount(request, START_PROFILE_LIMIT_MS));
    },

    // The connection store lets go of the account first: a slow service must not let a connect
    // of it start or go on while the tunnel is taken down.
    async signOut() {
      accountEpoch++;
      try {
        useConnStore().leaveAccount();
      } catch {
        // the tunnel is taken down below anyway
      }
      await invoke('tunnel_disconnect').catch(() => {});
      await clearSlotKeys().catch(() => {});
      forgetSupportThread();
      try {
        useConnStore().resetState();
      } catch {
        // a fresh store follows anyway
      }
      this.markSignedOut();
    },
  },
});

// The connection store restores an ended session through this, without importing this store.
setSessionRestorer(() => useAuthStore().restoreSession());
