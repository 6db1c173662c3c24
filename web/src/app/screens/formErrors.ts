import { errorMessage, httpStatusOf, panelErrorText } from '@tessaline/core';
import { isSilence } from '../stores/connPlan';
import { TEXT } from '../stores/connTexts';

const PANEL_SENTENCE_LIMIT = 200;

// The panel's own reason for a refused registration ("Register failed: 422 — \"…\""), when it is
// a plain sentence: words of letters, digits and punctuation, never a code, markup or a record.
function panelSentence(text: string): string | null {
  const match = /^Register failed: \d{3} — (.+)$/s.exec(text);
  if (!match) return null;
  let detail: unknown;
  try {
    detail = JSON.parse(match[1]);
  } catch {
    return null;
  }
  if (typeof detail !== 'string') return null;
  const sentence = detail.trim();
  const plain = /^\p{L}[\p{L}\p{M}\p{N}\p{P} ]*$/u.test(sentence) && /\p{L} +\p{L}/u.test(sentence);
  return plain && sentence.length <= PANEL_SENTENCE_LIMIT ? sentence : null;
}

const SOMETHING_WRONG = 'Something went wrong. Please try again.';

// The form's rules for a refusal, by its text; null when none fits.
function refusalText(text: string): string | null {
  const lower = (text ?? '').toLowerCase();
  if (lower.includes('sign-in token')) return 'The panel sent a sign-in token that cannot be used.';
  if (lower.includes('already') && lower.includes('exist')) return 'That account already exists. Try signing in.';
  if (lower.includes('username') && lower.includes('already taken')) return 'Username is already taken';
  if (lower.includes('401') || lower.includes('invalid cred')) return 'Wrong email/username or password.';
  if (lower.includes('at least') && lower.includes('character')) return 'That value is too short.';
  if (lower.includes('email')) return 'Enter a valid email.';
  return panelSentence(text ?? '');
}

// Fixed texts for the sign-in and registration screens; raw failures are never shown, and a
// panel's refusal only when it is a plain sentence.
export function friendlyFormError(text: string): string {
  return refusalText(text) ?? SOMETHING_WRONG;
}

// What a failed sign-in or registration says. A request that got no answer (cut by the page's
// limit, or a connection that failed or dropped) is the panel not answering, and an error answer
// that none of the form's rules fits is the panel's error, as the connect road says them: told by
// the failure's type and status, never by the browser's words.
export function formFailureText(failure: unknown, fallback = ''): string {
  if (isSilence(failure)) return TEXT.panelSilent;
  const refusal = refusalText(errorMessage(failure, fallback));
  if (refusal) return refusal;
  const status = httpStatusOf(failure);
  return status !== null && status >= 500 ? panelErrorText(status) : SOMETHING_WRONG;
}

export interface RegistrationErrors {
  username?: string;
  password?: string;
}

export function validateRegistration(input: { username: string; password: string }): RegistrationErrors {
  const errors: RegistrationErrors = {};
  const username = input.username.trim();
  if (!username) errors.username = "Username can't be blank";
  else if (username.length < 3) errors.username = 'Username must be at least 3 characters';
  if (input.password.length < 8) errors.password = 'Password must be at least 8 characters';
  return errors;
}
