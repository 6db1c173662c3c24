import { describe, expect, it } from 'vitest';
import { detectCountry } from './country';
import { isUsableServer, regionCode, regionOfServer } from './regions';
import { applyDnsOverride, configTextOf, dnsOverrideFor, flavorOfConfig } from './tunnelConfig';

describe('regionCode', () => {
  const cases: Array<[string, Record<string, unknown>, string]> = [
    ['display name first, cut to 8', { id: 7, display_name: 'Frankfurt #2', location: 'x', name: 'y' }, 'FRANKFUR-7'],
    ['only symbols in the display name', { id: 9, display_name: '#!', location: 'Paris' }, 'S9'],
    ['location when no display name', { id: 3, display_name: '', location: 'New York, US' }, 'NEWYORKU-3'],
    ['nothing but the id', { id: 12 }, 'SERVER12-12'],
  ];
  it.each(cases)('%s', (_name, server, code) => {
    expect(regionCode(server as never)).toBe(code);
  });
});

describe('detectCountry', () => {
  const cases: Array<[string[], string | null]> = [
    [['USA-East'], 'US'],
    [['Ukraine'], 'UA'],
    [['de'], 'DE'],
    [['EU DE 1'], 'DE'],
    [['Frankfurt am Main'], 'DE'],
    [['Hong Kong 2'], 'HK'],
    [['Sao Paulo'], 'BR'],
    [['São Paulo'], null],
    [['in the cloud'], 'IN'],
    [['UK_London'], 'GB'],
    [['Dubai UAE'], 'AE'],
    [['Somewhere', 'Amsterdam 3'], 'NL'],
    [['', 'United States West'], 'US'],
    [['Atlantis'], null],
  ];
  it.each(cases)('%j -> %s', (texts, code) => {
    expect(detectCountry(...texts)?.code ?? null).toBe(code);
  });

  it('names the country in English', () => {
    expect(detectCountry('Kyiv')).toEqual({ code: 'UA', name: 'Ukraine' });
  });
});

describe('usable servers and regions', () => {
  const cases: Array<[Record<string, unknown>, boolean]> = [
    [{ server_category: ' Proxy ' }, false],
    [{ server_type: 'openvpn' }, false],
    [{}, true],
    [{ server_type: ' amneziawg', server_category: 'VPN' }, true],
  ];
  it.each(cases)('%j usable: %s', (server, usable) => {
    expect(isUsableServer(server)).toBe(usable);
  });

  it('a type with a leading blank passes but stays a WireGuard region with the blank kept', () => {
    const region = regionOfServer({ id: 2, location: 'Amsterdam', server_type: ' amneziawg' });
    expect(region).toMatchObject({ protocol: 'wg', serverType: ' amneziawg', country: 'Netherlands', countryCode: 'NL' });
  });
});

describe('DNS choice', () => {
  const base = '[Interface]\nPrivateKey = k\nDNS = 10.0.0.1\nAddress = 10.0.0.2/32\n';
  const cases: Array<[string, string, string | null | undefined, string]> = [
    ['replaces the line', base, '1.1.1.1, 1.0.0.1', '[Interface]\nPrivateKey = k\nDNS = 1.1.1.1, 1.0.0.1\nAddress = 10.0.0.2/32\n'],
    ['keeps CRLF', '[Interface]\r\nDNS = 10.0.0.1\r\nMTU = 1420\r\n', '9.9.9.9', '[Interface]\r\nDNS = 9.9.9.9\r\nMTU = 1420\r\n'],
    ['lower case without blanks', '[Interface]\ndns=10.0.0.1\n', '1.1.1.1, 1.0.0.1', '[Interface]\nDNS = 1.1.1.1, 1.0.0.1\n'],
    ['an indented line', '[Interface]\n  DNS = 10.0.0.1\nMTU = 1\n', '8.8.8.8', '[Interface]\nDNS = 8.8.8.8\nMTU = 1\n'],
    ['adds a line when there is none', '[Interface]\nPrivateKey = k\n\n[Peer]\n', '9.9.9.9', '[Interface]\nDNS = 9.9.9.9\nPrivateKey = k\n\n[Peer]\n'],
    ['adds with CRLF', '[Interface]\r\nPrivateKey = k\r\n', '9.9.9.9', '[Interface]\r\nDNS = 9.9.9.9\r\nPrivateKey = k\r\n'],
    ['system removes the first line with its break', base, '', '[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n'],
    ['server keeps it', base, null, base],
    ['blanks keep it', base, '  ', base],
    ['no [Interface] stays as it is', 'garbage', '1.1.1.1', 'garbage'],
  ];
  it.each(cases)('%s', (_name, config, override, expected) => {
    expect(applyDnsOverride(config, override)).toBe(expected);
  });

  it('maps the settings', () => {
    expect(dnsOverrideFor('cloudflare')).toBe('1.1.1.1, 1.0.0.1');
    expect(dnsOverrideFor('adguard')).toBe('94.140.14.14, 94.140.15.15');
    expect(dnsOverrideFor('server')).toBeNull();
    expect(dnsOverrideFor('system')).toBe('');
    expect(dnsOverrideFor('other')).toBeUndefined();
  });
});

describe('configuration', () => {
  const flavours: Array<[string, string]> = [
    ['[Interface]\nJc = 4\n', 'awg'],
    ['[Interface]\n  H3=5\n', 'awg'],
    ['[Interface]\njc = 4\n', 'wg'],
    ['[Interface]\nPostUp = echo Jc = 4\n', 'wg'],
  ];
  it.each(flavours)('flavour of %j is %s', (config, flavor) => {
    expect(flavorOfConfig(config)).toBe(flavor);
  });

  const forms: Array<[string, string, string]> = [
    ['config_text', JSON.stringify({ config_text: 'A', config: 'B' }), 'A'],
    ['config when config_text is empty', JSON.stringify({ config_text: '', config: 'B' }), 'B'],
    ['JSON without either key is the text itself', '{"x":1}', '{"x":1}'],
    ['plain text', '[Interface]\nPrivateKey = k\n', '[Interface]\nPrivateKey = k\n'],
    ['a JSON string is the text itself', '"[Interface]"', '"[Interface]"'],
  ];
  it.each(forms)('%s', (_name, body, text) => {
    expect(configTextOf(body)).toBe(text);
  });

  it('a configuration member that is not text fails', () => {
    expect(() => configTextOf('{"config_text":{"a":1}}')).toThrow(/not text/);
  });
});

describe('probing many servers', () => {
  it('no region gets 999 only because its probe waited for a connection', async () => {
    const { vi } = await import('vitest');
    const { freshCore, MemoryStorage } = await import('../../test/fakes');
    const { core, fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
    core.setDeviceIdProvider(async () => '5f0c2a7e-8d1b-4c3a-9e2f-0a1b2c3d07d4');
    const count = 300;
    fake.reply('GET /client-portal/servers', {
      status: 200,
      body: Array.from({ length: count }, (_, i) => ({ id: i + 1, display_name: `Server ${i + 1}`, location: 'Berlin, DE', server_type: 'wireguard' })),
    });
    // The browser's own queue: six requests to one origin at a time, each answered after 300 ms;
    // a request aborted while it waits never starts.
    let running = 0;
    const waiting: Array<() => void> = [];
    const served = (init?: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        const start = () => {
          if (init?.signal?.aborted) return void reject(new DOMException('aborted', 'AbortError'));
          running++;
          setTimeout(() => {
            running--;
            waiting.shift()?.();
            resolve(new Response(JSON.stringify({ rtt_ms: 42 }), { status: 200 }));
          }, 300);
        };
        init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        if (running < 6) start();
        else waiting.push(start);
      });
    for (let id = 1; id <= count; id++) fake.reply(`GET /client-portal/servers/${id}/probe`, served);
    vi.useFakeTimers();
    try {
      const listed = core.listRegions();
      await vi.advanceTimersByTimeAsync(20_000);
      const regions = await listed;
      expect(regions).toHaveLength(count);
      expect(regions.filter((r) => r.ping === 999)).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('one probe round at a time', () => {
  it('callers that come while a round runs share it; a later call starts a new one', async () => {
    const { vi } = await import('vitest');
    const { freshCore, MemoryStorage } = await import('../../test/fakes');
    const { core, fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
    core.setDeviceIdProvider(async () => '5f0c2a7e-8d1b-4c3a-9e2f-0a1b2c3d07d4');
    fake.reply('GET /client-portal/servers', {
      status: 200,
      body: [1, 2, 3].map((id) => ({ id, display_name: `Server ${id}`, location: 'Berlin, DE', server_type: 'wireguard' })),
    });
    const slowProbe = () => new Promise<Response>((resolve) => setTimeout(() => resolve(new Response('{"rtt_ms":42}')), 1000));
    for (const id of [1, 2, 3]) fake.reply(`GET /client-portal/servers/${id}/probe`, slowProbe);
    const count = (path: string) => fake.paths().filter((p) => p === `GET /client-portal${path}`).length;
    vi.useFakeTimers();
    try {
      const boot = core.listRegions();
      await vi.advanceTimersByTimeAsync(500);
      const home = core.listRegions();
      const picker = core.listRegions();
      await vi.advanceTimersByTimeAsync(2000);
      const rounds = await Promise.all([boot, home, picker]);
      for (const regions of rounds) expect(regions.map((r) => r.ping)).toEqual([42, 42, 42]);
      expect([count('/servers'), count('/servers/1/probe')]).toEqual([1, 1]);

      const later = core.listRegions();
      await vi.advanceTimersByTimeAsync(2000);
      await later;
      expect([count('/servers'), count('/servers/1/probe')]).toEqual([2, 2]);

      // another account's caller never gets a round started for the previous one
      const before = core.listRegions();
      await vi.advanceTimersByTimeAsync(100);
      await core.storage.setItem('zvk.token', 'another-account');
      const after = core.listRegions();
      await vi.advanceTimersByTimeAsync(2000);
      await Promise.all([before, after]);
      expect(count('/servers')).toBe(4);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a stalled listing', () => {
  const SERVERS = [1, 2].map((id) => ({ id, display_name: `Server ${id}`, location: 'Berlin, DE', server_type: 'wireguard' }));

  it('is joined while the panel says nothing, and asked again once the panel answers a later call', async () => {
    const { freshCore, MemoryStorage } = await import('../../test/fakes');
    const { core, fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
    core.setDeviceIdProvider(async () => '5f0c2a7e-8d1b-4c3a-9e2f-0a1b2c3d07d4');
    let failStalled: (failure: Error) => void = () => {};
    const stalled = () => new Promise<Response>((_, reject) => (failStalled = reject));
    fake.reply('GET /client-portal/servers', stalled, { status: 200, body: SERVERS });
    for (const id of [1, 2]) fake.reply(`GET /client-portal/servers/${id}/probe`, { status: 200, body: { rtt_ms: 7 } });
    fake.reply('GET /client-portal/subscription', { status: 200, body: {} });
    const count = () => fake.paths().filter((p) => p === 'GET /client-portal/servers').length;

    const start = core.listRegions().catch((failure: unknown) => failure);
    await new Promise((resolve) => setTimeout(resolve, 20));
    const joined = core.listRegions().catch((failure: unknown) => failure);
    await new Promise((resolve) => setTimeout(resolve, 20));
    // the panel answers again, right after the listing was sent: the listing is only on its way
    await core.panelJson('/subscription');
    void core.listRegions().catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(count()).toBe(1);
    // and once it has waited for a while
    const { vi } = await import('vitest');
    vi.spyOn(Date, 'now').mockReturnValue(Date.now() + core.LISTING_STALLED_MS);
    const click = await core.listRegions();
    vi.restoreAllMocks();
    expect(click.map((r) => r.serverId)).toEqual([1, 2]);
    expect(count()).toBe(2);
    // the stalled listing's callers take the new round's regions rather than its failure
    failStalled(new TypeError('Failed to fetch'));
    for (const outcome of await Promise.all([start, joined])) expect((outcome as { serverId: number }[]).map((r) => r.serverId)).toEqual([1, 2]);
  });

  it('an HTML page in place of the list says the answer could not be read', async () => {
    const { freshCore, MemoryStorage } = await import('../../test/fakes');
    const { core, fake } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't' }) });
    core.setDeviceIdProvider(async () => '5f0c2a7e-8d1b-4c3a-9e2f-0a1b2c3d07d4');
    fake.reply('GET /client-portal/servers', { status: 200, raw: '<!DOCTYPE html><html><body>Gateway</body></html>' });
    await expect(core.listRegions()).rejects.toThrow("The panel's answer could not be read. Try again in a moment.");
  });
});
