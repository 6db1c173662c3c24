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

// Fixed texts for the sign-in and registration screens; raw failures are never shown, and a
// panel's refusal only when it is a plain sentence.
export function friendlyFormError(text: string): string {
  const lower = (text ?? '').toLowerCase();
  if (lower.includes('sign-in token')) return 'The panel sent a sign-in token that cannot be used.';
  if (lower.includes('already') && lower.includes('exist')) return 'That account already exists. Try signing in.';
  if (lower.includes('username') && lower.includes('already taken')) return 'Username is already taken';
  if (lower.includes('401') || lower.includes('invalid cred')) return 'Wrong email/username or password.';
  if (lower.includes('at least') && lower.includes('character')) return 'That value is too short.';
  if (lower.includes('email')) return 'Enter a valid email.';
  const sentence = panelSentence(text ?? '');
  if (sentence) return sentence;
  if (lower.includes('network') || lower.includes('fetch') || lower.includes('timeout')) {
    return 'Network problem. Check your connection and try again.';
  }
  return 'Something went wrong. Please try again.';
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
