import { describe, expect, it } from 'vitest';
import { describeAuthError } from './authErrors';
import { friendlyFormError, validateRegistration } from '../screens/formErrors';

describe('describeAuthError', () => {
  const cases: Array<[string, unknown, string]> = [
    ['no failure', undefined, 'Sign-in failed.'],
    ['a 401 login', new Error('Login failed: 401'), 'Email or password is incorrect.'],
    ['invalid credentials in any case', 'INVALID Credentials', 'Email or password is incorrect.'],
    ['an object without a message, by its JSON', { status: 401 }, 'Email or password is incorrect.'],
    ['InvalidCredentials as one word', 'InvalidCredentials', 'Email or password is incorrect.'],
    ['a 429 login', new Error('Login failed: 429'), 'Too many attempts. Try again in a minute.'],
    ['a locked account', { code: 'account_locked' }, 'Too many attempts. Try again in a minute.'],
    ['unauthorized', new Error('Unauthorized'), 'You are not signed in.'],
    ['401 wins over unauthorized', new Error('401 unauthorized'), 'Email or password is incorrect.'],
    ['a 400 keeps its text', new Error('Login failed: 400'), 'Login failed: 400'],
    ['a 423 keeps its text', new Error('Login failed: 423'), 'Login failed: 423'],
  ];
  it.each(cases)('%s', (_name, failure, text) => {
    expect(describeAuthError(failure)).toBe(text);
  });
});

describe('friendlyFormError', () => {
  const cases: Array<[string, string]> = [
    ['Register failed: 400 — "User already exists"', 'That account already exists. Try signing in.'],
    ['Register failed: 400 — "Username is already taken"', 'Username is already taken'],
    ['Email or password is incorrect.', 'Enter a valid email.'],
    ['Login failed: 401', 'Wrong email/username or password.'],
    ['Invalid credentials', 'Wrong email/username or password.'],
    ['Password must be at least 8 characters', 'That value is too short.'],
    ['Failed to fetch', 'Network problem. Check your connection and try again.'],
    ['NetworkError when attempting to fetch resource.', 'Network problem. Check your connection and try again.'],
    ['request timeout', 'Network problem. Check your connection and try again.'],
    ['Too many attempts. Try again in a minute.', 'Something went wrong. Please try again.'],
    ['Login failed: 423', 'Something went wrong. Please try again.'],
    ['The panel sent a sign-in token that cannot be used.', 'The panel sent a sign-in token that cannot be used.'],
    ['', 'Something went wrong. Please try again.'],
    // a refused registration in the panel's plain words; anything else is not shown
    ...[
      'Username must be 3 to 32 letters, digits, dots, hyphens or underscores',
      'Registrierung ist gerade nicht möglich.',
    ].map((reason): [string, string] => [`Register failed: 422 — ${JSON.stringify(reason)}`, reason]),
    ['Register failed: 422 — "  Username may not contain spaces  "', 'Username may not contain spaces'],
    ['Register failed: 422 — [{"loc":["body","username"],"msg":"bad name"}]', 'Something went wrong. Please try again.'],
    ['Register failed: 422 — {"code":"bad_name"}', 'Something went wrong. Please try again.'],
    ['Register failed: 422 — "invalid_username"', 'Something went wrong. Please try again.'],
    ['Register failed: 422 — "<b>Bad</b> name"', 'Something went wrong. Please try again.'],
    ['Register failed: 422 — "Bad name\\u0007 here"', 'Something went wrong. Please try again.'],
    [`Register failed: 422 — "${'Too long a reason '.repeat(12)}"`, 'Something went wrong. Please try again.'],
    ['Register failed: 500', 'Something went wrong. Please try again.'],
    ['Login failed: 422 — "Username must be 3 to 32 letters"', 'Something went wrong. Please try again.'],
  ];
  it.each(cases)('%j', (text, message) => {
    expect(friendlyFormError(text)).toBe(message);
  });
});

describe('validateRegistration', () => {
  const cases: Array<[string, string, Record<string, string>]> = [
    ['', 'password1', { username: "Username can't be blank" }],
    ['   ', 'password1', { username: "Username can't be blank" }],
    ['ab', 'password1', { username: 'Username must be at least 3 characters' }],
    [' ab ', 'password1', { username: 'Username must be at least 3 characters' }],
    [' abc ', 'password1', {}],
    ['abc', '1234567', { password: 'Password must be at least 8 characters' }],
    ['abc', '        ', {}],
    ['a', 'short', { username: 'Username must be at least 3 characters', password: 'Password must be at least 8 characters' }],
  ];
  it.each(cases)('%j / %j', (username, password, errors) => {
    expect(validateRegistration({ username, password })).toEqual(errors);
  });
});
