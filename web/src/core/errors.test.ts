import { describe, expect, it } from 'vitest';
import { errorMessage, PanelHttpError, userFailureText } from './errors';

// The rejections the desktop host really gives: CommandError objects (with and without data),
// framework texts, and the page's own errors.
describe('errorMessage', () => {
  const cases: Array<[string, unknown, string]> = [
    ['storage command error', { code: 'storage', data: { message: 'open Run key: Access is denied. (os error 5)' } }, 'open Run key: Access is denied. (os error 5)'],
    ['network command error', { code: 'network', data: { message: 'operation timed out' } }, 'operation timed out'],
    ['panel command error', { code: 'panel', data: { detail: 'Plan not found', status: 404 } }, 'Plan not found'],
    ['internal with an empty message', { code: 'internal', data: { message: '' } }, 'FALLBACK'],
    ['unit kind without data', { code: 'unauthorized' }, 'FALLBACK'],
    ['account locked', { code: 'account_locked', data: { retry_after_seconds: 60 } }, 'FALLBACK'],
    ['framework text', 'command secure_get not found', 'command secure_get not found'],
    ['empty text', '', 'FALLBACK'],
    ['an Error', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['an Error without message', new Error(''), 'FALLBACK'],
    ['an object with a message', { message: 'boom' }, 'boom'],
    ['any other object', { status: 500, body: { x: 1 } }, 'FALLBACK'],
    ['nothing', undefined, 'FALLBACK'],
    ['null', null, 'FALLBACK'],
  ];
  it.each(cases)('%s', (_name, failure, text) => {
    expect(errorMessage(failure, 'FALLBACK')).toBe(text);
  });
});

describe('userFailureText', () => {
  const http = (status: number, body: string) => new PanelHttpError(status, '/servers', body, `HTTP ${status} on /servers — ${body}`);
  const cases: Array<[string, unknown, string]> = [
    ['a panel detail', http(500, '{"detail":"Servers are being updated"}'), 'Servers are being updated'],
    ['a panel message', http(503, '{"message":" Maintenance "}'), 'Maintenance'],
    ['a detail that is no text', http(422, '{"detail":[{"loc":["x"]}]}'), 'The panel could not complete the request (error 422). Try again in a moment.'],
    ['a proxy page', http(502, '<html>Bad gateway</html>'), 'The panel could not complete the request (error 502). Try again in a moment.'],
    ['an empty body', http(500, ''), 'The panel could not complete the request (error 500). Try again in a moment.'],
    ['any other failure', new Error('Failed to fetch'), 'Failed to fetch'],
  ];
  it.each(cases)('%s', (_name, failure, text) => {
    expect(userFailureText(failure)).toBe(text);
    expect(userFailureText(failure)).not.toMatch(/HTTP \d+ on/);
  });
});
