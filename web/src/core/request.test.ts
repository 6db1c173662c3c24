import { describe, expect, it } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage } from '../test/fakes';

const SIGNED_IN = {
  'zvk.token': 'tok-1',
  'zvk.user.v2': '{"id":"7"}',
  'zvk.sub': '{"tier":"pro"}',
  'zvk.autoDeviceKey': 'dk-1',
};

async function setup(initial: Record<string, string> = SIGNED_IN) {
  const env = await freshCore({ storage: new MemoryStorage(initial) });
  env.core.setDeviceIdProvider(async () => INSTALL_ID);
  const emitted: number[] = [];
  env.core.apiEvents.on('zvk.401', () => emitted.push(1));
  return { ...env, emitted };
}

describe('panelRequest status handling', () => {
  const long = 'x'.repeat(300);
  const cases: Array<{
    name: string;
    reply: { status: number; body?: unknown; raw?: string } | Error;
    error: string | RegExp | { name: string; slotLabel: string; message: string; slotId: number | null };
  }> = [
    { name: '500 with a long body keeps its first 200 characters', reply: { status: 500, raw: long }, error: `HTTP 500 on /support/messages — ${'x'.repeat(200)}` },
    { name: '404 without a body', reply: { status: 404, raw: '' }, error: 'HTTP 404 on /support/messages' },
    { name: '403 with the code in plain text is ordinary', reply: { status: 403, raw: 'DEVICE_NOT_AUTHORIZED' }, error: 'HTTP 403 on /support/messages — DEVICE_NOT_AUTHORIZED' },
    { name: '403 with a string detail is ordinary', reply: { status: 403, body: { detail: 'DEVICE_NOT_AUTHORIZED' } }, error: /^HTTP 403 on \/support\/messages — \{"detail"/ },
    {
      name: '403 with the device detail',
      reply: { status: 403, body: { detail: { code: 'DEVICE_NOT_AUTHORIZED', slot_label: 'Laptop', message: 'Use your own slot', slot_id: 12 } } },
      error: { name: 'DeviceNotAuthorizedError', slotLabel: 'Laptop', message: 'Use your own slot', slotId: 12 },
    },
    {
      name: '403 with the device detail and nothing else',
      reply: { status: 403, body: { detail: { code: 'DEVICE_NOT_AUTHORIZED', slot_label: '', slot_id: '12' } } },
      error: { name: 'DeviceNotAuthorizedError', slotLabel: 'this device', message: 'Device not authorised for this subscription', slotId: null },
    },
    { name: 'a failed fetch passes through unchanged', reply: new TypeError('Failed to fetch'), error: /^Failed to fetch$/ },
  ];

  it.each(cases)('$name', async ({ reply, error }) => {
    const { core, fake } = await setup();
    fake.reply('GET /client-portal/support/messages', reply);
    const failure = await core.panelRequest('/support/messages').then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(Error);
    if (typeof error === 'string') expect((failure as Error).message).toBe(error);
    else if (error instanceof RegExp) expect((failure as Error).message).toMatch(error);
    else expect(failure).toMatchObject(error);
  });

  it('401 for the current token clears the session keys and tells the page', async () => {
    const { core, fake, storage, emitted } = await setup();
    fake.reply('GET /client-portal/auth/me', { status: 401 });
    await expect(core.panelJson('/auth/me')).rejects.toThrow(/^HTTP 401: session expired$/);
    expect(storage.snapshot()).toEqual({ 'zvk.autoDeviceKey': 'dk-1', 'zvk.deviceId': INSTALL_ID });
    expect(emitted).toHaveLength(1);
  });

  it('a late 401 for an old token leaves the new sign-in alone', async () => {
    const { core, fake, storage, emitted } = await setup();
    fake.reply('GET /client-portal/auth/me', async () => {
      await storage.setItem('zvk.token', 'tok-2');
      return new Response('', { status: 401 });
    });
    await expect(core.panelJson('/auth/me')).rejects.toThrow('HTTP 401: session expired');
    expect(storage.values.get('zvk.token')).toBe('tok-2');
    expect(storage.values.get('zvk.user.v2')).toBeDefined();
    expect(emitted).toHaveLength(0);
  });

  it('a 401 for a call sent without a token forgets nothing', async () => {
    const { core, fake, storage, emitted } = await setup({ 'zvk.user.v2': '{"id":"7"}' });
    fake.reply('GET /client-portal/auth/me', { status: 401 });
    await expect(core.panelJson('/auth/me')).rejects.toThrow('HTTP 401: session expired');
    expect(storage.values.has('zvk.user.v2')).toBe(true);
    expect(emitted).toHaveLength(0);
  });

  it('a 401 whose token cannot be removed ends with the storage error', async () => {
    const { core, fake, storage, emitted } = await setup();
    storage.failWrites.set('zvk.token', new Error('disk full'));
    fake.reply('GET /client-portal/auth/me', { status: 401 });
    await expect(core.panelJson('/auth/me')).rejects.toThrow('disk full');
    expect(emitted).toHaveLength(0);
  });

  // Stored before such tokens were refused: the session has ended, and the token is never put in
  // a header (whose failure would show it) nor sent.
  it.each(['tok\r\nX-Injected: 1', 'tok\u0000', 'tok\u0001'])('a stored token no header can carry ends the session: %j', async (token) => {
    const { core, fake, storage, emitted } = await setup({ ...SIGNED_IN, 'zvk.token': token });
    const failure = await core.panelJson('/auth/me').then(
      () => null,
      (e: unknown) => e as Error,
    );
    expect(failure?.message).toBe('HTTP 401: session expired');
    expect(fake.requests).toHaveLength(0);
    expect(storage.snapshot()).toEqual({ 'zvk.autoDeviceKey': 'dk-1', 'zvk.deviceId': INSTALL_ID });
    expect(emitted).toHaveLength(1);
  });

  it('204 gives null without a body; 2xx JSON is parsed', async () => {
    const { core, fake } = await setup();
    fake.reply('DELETE /client-portal/devices/3', { status: 204 });
    fake.reply('GET /client-portal/devices', { status: 200, body: [{ id: 3 }] });
    expect(await core.panelJson('/devices/3', { method: 'DELETE' })).toBeNull();
    expect(await core.panelJson('/devices')).toEqual([{ id: 3 }]);
  });

  it('refuses to send anything while no origin is chosen', async () => {
    const { core, fake } = await freshCore({ origin: null });
    await expect(core.panelRequest('/auth/me')).rejects.toThrow('Choose your provider server first.');
    expect(fake.requests).toHaveLength(0);
  });
});

describe('panelRequest headers', () => {
  it('sends the session, device and client headers, replacing the caller’s', async () => {
    const { core, fake } = await setup();
    fake.reply('POST /client-portal/support/send', { status: 200, body: {} });
    await core.panelJson('/support/send', {
      method: 'POST',
      body: '{"text":"hi"}',
      headers: { Authorization: 'Bearer forged', 'X-Client-App': 'other', 'X-Extra': 'kept' },
    });
    const [request] = fake.requests;
    expect(request.url).toBe('https://panel.test/client-portal/support/send');
    expect(request.headers).toMatchObject({
      'content-type': 'application/json',
      authorization: 'Bearer tok-1',
      'x-device-id': INSTALL_ID,
      'x-app-device-key': 'dk-1',
      'x-client-app': 'tessaline',
      'x-client-platform': 'windows',
      'x-extra': 'kept',
    });
  });

  it('sends an empty authorization and no device key when there are none', async () => {
    const { core, fake } = await setup({});
    fake.reply('GET /client-portal/servers', { status: 200, body: [] });
    await core.panelJson('/servers');
    expect(fake.requests[0].headers.authorization).toBe('');
    expect(fake.requests[0].headers).not.toHaveProperty('x-app-device-key');
  });
});

describe('session context', () => {
  it('fails when the token changed before the call or while its body was read', async () => {
    const { core, fake, storage } = await setup();
    const context = await core.sessionContext();
    await storage.setItem('zvk.token', 'tok-2');
    await expect(core.panelJson('/subscription', undefined, context)).rejects.toThrow('Session changed. Please reopen Plans.');
    expect(fake.requests).toHaveLength(0);

    const second = await core.sessionContext();
    fake.reply('GET /client-portal/subscription', async () => {
      await storage.removeItem('zvk.token');
      return new Response('{}', { status: 200 });
    });
    await expect(core.panelJson('/subscription', undefined, second)).rejects.toThrow('Session changed. Please reopen Plans.');
  });

  it('an absent token differs from the empty text', async () => {
    const { core } = await setup({});
    await expect(core.checkSessionContext({ baseUrl: core.currentApiBase(), token: '' })).rejects.toThrow('Session changed');
  });
});

describe('the request layer limit', () => {
  // A panel that never answers; like the page's fetch it gives up when its signal fires.
  const stalled = (init?: RequestInit) =>
    new Promise<Response>((_, reject) => {
      init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });
  // A reply whose body never ends.
  const endlessBody = (init?: RequestInit) =>
    Promise.resolve(
      new Response(
        new ReadableStream({
          start(controller) {
            controller.enqueue(new TextEncoder().encode('{"id":'));
            init?.signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
          },
        }),
        { status: 200 },
      ),
    );

  it.each([
    ['a read without an answer', stalled],
    ['a reply whose body stalls', endlessBody],
  ])('%s ends after 20 s with the time-out text', async (_name, reply) => {
    const { vi } = await import('vitest');
    const { core, fake } = await setup();
    fake.reply('GET /client-portal/auth/me', reply);
    fake.reply('GET /client-portal/subscription', stalled);
    fake.reply('GET /client-portal/devices', stalled);
    vi.useFakeTimers();
    try {
      const outcome = core.loadUserProfile().then(
        () => 'answered',
        (e: Error) => e.message,
      );
      await vi.advanceTimersByTimeAsync(19_900);
      let settled = false;
      void outcome.then(() => (settled = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(200);
      expect(await outcome).toBe('The panel did not answer within 20 s');
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['without an answer', stalled],
    ['whose body stalls after its head', endlessBody],
  ])('a raw panel call without a signal of its own is cut off too: %s', async (_name, reply) => {
    const { vi } = await import('vitest');
    const { core, fake } = await setup();
    fake.reply('POST /client-portal/auth/auto/resume', reply);
    vi.useFakeTimers();
    try {
      const outcome = core
        .panelFetch('https://panel.test/client-portal/auth/auto/resume', { method: 'POST' })
        .then((response) => response.json())
        .then(
          () => 'answered',
          (e: Error) => e.message,
        );
      await vi.advanceTimersByTimeAsync(20_100);
      expect(await outcome).toBe('The panel did not answer within 20 s');
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [200, '{"ok":true}', { ok: true }],
    [204, '', null],
  ])('a raw panel call hands the whole reply on (%i)', async (status, text, json) => {
    const { core, fake } = await setup();
    fake.reply('POST /client-portal/auth/auto/resume', () =>
      Promise.resolve(new Response(status === 204 ? null : text, { status, headers: { 'x-seen': 'yes' } })),
    );
    const response = await core.panelFetch('https://panel.test/client-portal/auth/auto/resume', { method: 'POST' });
    expect(response.status).toBe(status);
    expect(response.headers.get('x-seen')).toBe('yes');
    expect(text === '' ? null : await response.json()).toEqual(json);
  });
});
