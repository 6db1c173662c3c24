import { describe, expect, it } from 'vitest';
import { freshCore, type Reply } from '../test/fakes';

const ORIGIN = 'https://other.test';

describe('checkPanelAddress', () => {
  // never answers; gives up only when the caller aborts
  const slow: Reply = (init) =>
    new Promise<Response>((_resolve, reject) =>
      init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
    );
  // headers at once, then a body that never ends
  const stalledBody: Reply = async () =>
    new Response(new ReadableStream({ start: (c) => c.enqueue(new TextEncoder().encode('{"branding_')) }), { status: 200 });
  const cases: Array<[string, Reply, string]> = [
    ['no answer in time', slow, `${ORIGIN} did not answer within 0s — check the address and that the server is online.`],
    ['a body that stalls after the headers', stalledBody, `${ORIGIN} did not answer within 0s — check the address and that the server is online.`],
    ['a failed connection', new TypeError('Failed to fetch'), `Could not reach ${ORIGIN} — check the address, the port, and that the server has a valid HTTPS certificate.`],
    ['a non-2xx answer', { status: 404, raw: 'nope' }, `${ORIGIN} answered but does not look like a VPN panel (HTTP 404 on the branding endpoint). Double-check the address.`],
    ['an answer that is no object', { status: 200, body: ['x'] }, `${ORIGIN} answered with something that is not a VPN panel. Double-check the address.`],
  ];

  it.each(cases)('%s', async (_name, reply, message) => {
    const { core, fake } = await freshCore({ origin: null });
    fake.reply('GET /api/v1/public/branding', reply);
    await expect(core.checkPanelAddress('other.test', 20)).rejects.toThrow(message);
  });

  it('answers the origin and the branding, sending only the client header', async () => {
    const { core, fake } = await freshCore({ origin: null });
    fake.reply('GET /api/v1/public/branding', { status: 200, body: { branding_app_name: 'Other' } });
    const result = await core.checkPanelAddress('other.test/x');
    expect(result.origin).toBe(ORIGIN);
    expect(result.branding.app_name).toBe('Other');
    expect(fake.requests[0].headers).toEqual({ 'x-client-app': 'tessaline' });
  });
});
