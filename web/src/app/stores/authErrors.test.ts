import { describe, expect, it } from 'vitest';
import { PanelHttpError, TimeLimitError } from '@tessaline/core';
import { accountFailureText, describeAuthError } from './authErrors';
import { formFailureText, friendlyFormError, validateRegistration } from '../screens/formErrors';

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

// A failed sign-in, registration or automatic set-up told by the failure's type and status: no
// answer is the panel not answering, an error answer no rule fits the panel's error.
describe('the texts of a failed request of the sign-in screens', () => {
  const SILENT = 'The panel is not answering. Try again in a moment.';
  const WRONG = 'Something went wrong. Please try again.';
  const login = (status: number) => new PanelHttpError(status, '/auth/login', '', `Login failed: ${status}`);
  const register = (status: number, detail?: string) =>
    new PanelHttpError(status, '/auth/register', '', `Register failed: ${status}${detail === undefined ? '' : ` — ${JSON.stringify(detail)}`}`);
  // [case, failure, form text, set-up text]
  const cases: Array<[string, unknown, string, string]> = [
    ['cut by the page\'s limit', new TimeLimitError('The panel', 20_000), SILENT, SILENT],
    ['a connection that failed (Chromium)', new TypeError('Failed to fetch'), SILENT, SILENT],
    ['a connection that failed (WebKit)', new TypeError('Load failed'), SILENT, SILENT],
    ['a 503', login(503), 'The panel could not complete the request (error 503). Try again in a moment.', 'Login failed: 503'],
    ['a proxy\'s 502', register(502), 'The panel could not complete the request (error 502). Try again in a moment.', 'Register failed: 502'],
    ['a 503 with the panel\'s plain sentence', register(503, 'Registration is closed for the night.'), 'Registration is closed for the night.', 'Register failed: 503 — "Registration is closed for the night."'],
    ['a 500 with a code', register(500, 'internal_error'), 'The panel could not complete the request (error 500). Try again in a moment.', 'Register failed: 500 — "internal_error"'],
    // refusals keep the form's rules
    ['a wrong password', login(401), 'Wrong email/username or password.', 'Login failed: 401'],
    ['a locked account', login(423), WRONG, 'Login failed: 423'],
    ['a taken name', register(400, 'Username is already taken'), 'Username is already taken', 'Register failed: 400 — "Username is already taken"'],
    ['a refused name', register(422, 'Username must be 3 to 32 letters'), 'Username must be 3 to 32 letters', 'Register failed: 422 — "Username must be 3 to 32 letters"'],
    // words alone are no silence
    ['a text that says timeout', new Error('request timeout'), WRONG, 'request timeout'],
    ['nothing', undefined, WRONG, 'fallback'],
  ];
  it.each(cases)('%s', (_name, failure, form, setup) => {
    expect(formFailureText(failure)).toBe(form);
    expect(accountFailureText(failure, 'fallback')).toBe(setup);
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
