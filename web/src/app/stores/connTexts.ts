import {
  DeviceNotAuthorizedError,
  errorMessage,
  httpBodyOf,
  httpStatusOf,
  NoDeviceSlotError,
  SWITCH_COOLDOWN_TEXT,
  SwitchCooldownError,
  userFailureText,
} from '@tessaline/core';
import { isSilence } from './connPlan';

// Texts of the connection store, and how a failure is told apart: by the typed error and the
// reply's status, never by digits or words that happen to stand in a path or a server's body.
export const TEXT = {
  connecting: 'Connecting…',
  disconnecting: 'Disconnecting…',
  gatewayFailed: "Couldn't reach the gateway.",
  disconnectFailed: 'The tunnel could not be turned off. Try again.',
  noSlot: 'No device slot is available for this account.',
  noRegion: 'No VPN location is available.',
  panelSilent: 'The panel is not answering. Try again in a moment.',
  serversSlow: 'The servers are slow to answer. Try again in a moment.',
  switchingServer: 'Switching server…',
};

export const TOASTS = {
  planRequired: ['Active plan required', 'You need an active plan to connect. Pick one to get started.'],
  deviceUnavailable: [
    'Device unavailable',
    'Could not create a device for this computer. Remove an old device or check your plan limit, then try again.',
  ],
  noLocation: [
    'No VPN location available',
    'No server is currently available for this device. Refresh the server list or contact support.',
  ],
  expired: ['Your VPN service has expired', 'Renew your plan from the Plan tab to reconnect.'],
  slotTaken: ['Slot taken by another install', 'Open the panel and click Release on this slot, then try again.'],
  sessionExpired: ['Session expired', 'Sign out from Profile and sign in again.'],
} as const;

export const PLAN_TOAST_MS = 3200;
export const DEVICE_TOAST_MS = 4500;
export const NOT_AUTHORIZED_TEXT = 'This install is not authorized for your active slot.';

export function switchingText(name: string | undefined | null): string {
  return name ? `Switching to ${name}…` : TEXT.switchingServer;
}

export function isDeviceNotAuthorized(failure: unknown): boolean {
  if (failure instanceof DeviceNotAuthorizedError) return true;
  return httpStatusOf(failure) === 403 && httpBodyOf(failure).toLowerCase().includes('device_not_authorized');
}

function isCooldown(failure: unknown): boolean {
  if (failure instanceof SwitchCooldownError || failure === SWITCH_COOLDOWN_TEXT) return true;
  const status = httpStatusOf(failure);
  return status === 429 || status === 423;
}

// A panel call that got no answer (cut by its limit, or a connection that failed or dropped) is
// the panel not answering, never the browser's own words; an answer is told by its status.
export function connectErrorText(failure: unknown): string {
  if (failure === undefined || failure === null) return 'Connect failed.';
  if (isSilence(failure)) return TEXT.panelSilent;
  if (isDeviceNotAuthorized(failure)) {
    return 'This install is not authorized for your active slot. Release it from another device first.';
  }
  if (isCooldown(failure)) return 'Region switch cooldown — wait a moment.';
  if (httpStatusOf(failure) === 401) return 'Session expired. Sign in again.';
  if (failure instanceof NoDeviceSlotError) return 'No device slot. Create one in the panel first.';
  return userFailureText(failure);
}

export type RegionsFailure =
  | { kind: 'expired' | 'slotTaken' | 'sessionExpired' }
  | { kind: 'other'; text: string; shown: string };

// A refusal of the session ("Your token has expired, sign in again") also says "has expired":
// the session is tested first, so it never passes for an ended plan.
const SESSION_WORDING = /\b(token|session)\b|sign in again|unauthori[sz]ed/i;

export function regionsFailure(failure: unknown): RegionsFailure {
  const status = httpStatusOf(failure);
  const body = httpBodyOf(failure);
  if (status === 401) return { kind: 'sessionExpired' };
  if (isDeviceNotAuthorized(failure)) return { kind: 'slotTaken' };
  if (status === 403 && SESSION_WORDING.test(body)) return { kind: 'sessionExpired' };
  // the panel refuses a plan that ran out with a 403 in its own words: the status decides,
  // the words only tell it from the panel's other refusals
  if (status === 403 && /has expired/i.test(body)) return { kind: 'expired' };
  return { kind: 'other', text: errorMessage(failure), shown: userFailureText(failure) };
}
