// Fixed texts for the sign-in and registration screens; raw failures are never shown.
export function friendlyFormError(text: string): string {
  const lower = (text ?? '').toLowerCase();
  if (lower.includes('sign-in token')) return 'The panel sent a sign-in token that cannot be used.';
  if (lower.includes('already') && lower.includes('exist')) return 'That account already exists. Try signing in.';
  if (lower.includes('username') && lower.includes('already taken')) return 'Username is already taken';
  if (lower.includes('401') || lower.includes('invalid cred')) return 'Wrong email/username or password.';
  if (lower.includes('at least') && lower.includes('character')) return 'That value is too short.';
  if (lower.includes('email')) return 'Enter a valid email.';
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
