import { errorMessage } from '@tessaline/core';
import { isSilence } from './connPlan';
import { TEXT } from './connTexts';

// Objects are matched by their JSON form as well; that form is never shown.
function jsonForm(failure: unknown): string {
  if (typeof failure !== 'object') return '';
  try {
    return JSON.stringify(failure) ?? '';
  } catch {
    return '';
  }
}

// The auth store's text for a failed password sign-in or registration.
export function describeAuthError(failure: unknown): string {
  if (failure === undefined || failure === null) return 'Sign-in failed.';
  const text = errorMessage(failure);
  const lower = `${text} ${jsonForm(failure)}`.toLowerCase();
  if (/invalidcredentials|invalid credentials|401/.test(lower)) return 'Email or password is incorrect.';
  if (/accountlocked|account_locked|429/.test(lower)) return 'Too many attempts. Try again in a minute.';
  if (lower.includes('unauthorized')) return 'You are not signed in.';
  return text || 'Sign-in failed.';
}

// The account set-up screen's text for a failure of the automatic account: a request that got no
// answer is the panel not answering, never the browser's words; anything else its own message.
export function accountFailureText(failure: unknown, fallback: string): string {
  return isSilence(failure) ? TEXT.panelSilent : errorMessage(failure, fallback);
}
