import { describe, expect, it } from 'vitest';
import { DeviceLimitError, DeviceNotAuthorizedError, NoDeviceSlotError, PanelHttpError, SwitchCooldownError, TimeLimitError } from '@tessaline/core';
import { connectErrorText, regionsFailure } from './connTexts';

const http = (status: number, body = '', path = '/devices/1/config/2') =>
  new PanelHttpError(status, path, body, `HTTP ${status} on ${path}${body ? ` — ${body}` : ''}`);

describe('connect error texts', () => {
  const cases: Array<[string, unknown, string]> = [
    ['no error value', undefined, 'Connect failed.'],
    ['device not authorised', new DeviceNotAuthorizedError('Slot', 'nope', 3), 'This install is not authorized for your active slot. Release it from another device first.'],
    ['a plain 403 naming it', http(403, '{"error":"device_not_authorized"}'), 'This install is not authorized for your active slot. Release it from another device first.'],
    ['switch cool-down', new SwitchCooldownError(), 'Region switch cooldown — wait a moment.'],
    ['a 429', http(429), 'Region switch cooldown — wait a moment.'],
    ['a 401', http(401, '', '/servers'), 'Session expired. Sign in again.'],
    ['no slot', new NoDeviceSlotError(), 'No device slot. Create one in the panel first.'],
    ['device limit keeps its message', new DeviceLimitError(), new DeviceLimitError().message],
    // digits and words inside paths and bodies are no refusal
    ['a 500 on a path with 401 in it', http(500, 'no free slot', '/devices/401/config/429'), 'The panel could not complete the request (error 500). Try again in a moment.'],
    // the request layer's own text never reaches the user
    ['a 500 with a detail', http(500, '{"detail":"Config generation failed"}', '/servers'), 'Config generation failed'],
    ['a command failure mentioning unauthorized', 'tunneld: unauthorized caller', 'tunneld: unauthorized caller'],
    // no answer is the panel not answering, not the browser's words nor the limit's
    ['a connection that failed or dropped', new TypeError('Failed to fetch'), 'The panel is not answering. Try again in a moment.'],
    ['a call past its limit', new TimeLimitError('The panel', 20_000), 'The panel is not answering. Try again in a moment.'],
  ];
  it.each(cases)('%s', (_name, failure, text) => {
    expect(connectErrorText(failure)).toBe(text);
  });

  it('a command failure shows its own text', () => {
    expect(connectErrorText({ code: 'internal', data: { message: 'tunneld: busy' } })).toContain('tunneld: busy');
  });
});

describe('region listing failures', () => {
  const cases: Array<[string, unknown, string]> = [
    ['expired plan', http(403, '{"detail":"Your VPN service has expired. Renew your plan to reconnect."}', '/servers'), 'expired'],
    ['slot taken', http(403, '{"error":"device_not_authorized"}', '/servers'), 'slotTaken'],
    ['session expired', http(401, '', '/servers'), 'sessionExpired'],
    ['other', http(500, 'unauthorized proxy 401', '/servers'), 'other'],
    // the words alone decide nothing: a proxy's page or a local failure that contains them
    ['the words in a 502 page', http(502, 'upstream certificate has expired', '/servers'), 'other'],
    ['the words in a local failure', new Error('TLS: the certificate has expired'), 'other'],
    ['the words in a command failure', 'tunneld: lease has expired', 'other'],
    // the session's own refusal says "has expired" too: it is a sign-in matter, not a plan
    ['an ended token in a 403', http(403, '{"detail":"Your token has expired, sign in again"}', '/servers'), 'sessionExpired'],
    ['an ended session in a 403', http(403, '{"detail":"Session has expired"}', '/servers'), 'sessionExpired'],
  ];
  it.each(cases)('%s', (_name, failure, kind) => {
    expect(regionsFailure(failure).kind).toBe(kind);
  });
});
