import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshCore, INSTALL_ID, MemoryStorage } from '../../test/fakes';

const SERVERS = [
  { id: 1, display_name: 'Frankfurt #1', location: 'Frankfurt, DE', server_type: 'wireguard' },
  { id: 2, display_name: 'Amsterdam', location: 'Amsterdam, NL', server_type: 'amneziawg' },
  { id: 4, display_name: 'Proxy', location: 'Frankfurt, DE', server_category: 'proxy' },
];
const WG = '[Interface]\nPrivateKey = k\nDNS = 10.0.0.1\n\n[Peer]\nEndpoint = 127.0.0.11:51820\n';

async function connectCore(stored: Record<string, string> = {}) {
  const { core, fake, storage } = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't', ...stored }) });
  core.setDeviceIdProvider(async () => INSTALL_ID);
  const installs: unknown[] = [];
  core.setVpnBridge({
    connect: async () => {},
    disconnect: async () => {},
    getStatus: async () => ({ state: 'idle', bytesRx: 0, bytesTx: 0 }),
    onStatusChange: () => () => {},
    installConfig: async (install) => {
      installs.push(install);
    },
  });
  fake.reply('GET /client-portal/servers', { status: 200, body: SERVERS });
  fake.reply('POST /client-portal/devices', { status: 201, body: { id: 30 } });
  fake.reply('GET /client-portal/devices', { status: 200, body: [{ id: 30 }] });
  fake.reply('POST /client-portal/devices/30/switch-server', { status: 200, body: { id: 30 } });
  fake.reply('GET /client-portal/devices/30/config/1', { status: 200, body: { config_text: WG } });
  return { core, fake, storage, installs };
}

const request = { serverId: 1, serverType: 'wireguard' as const, regionName: 'Frankfurt, DE', dnsOverride: '9.9.9.9' };

describe('installRegionTunnel', () => {
  afterEach(() => vi.useRealTimers());

  it('one listing without probes, one switch, one configuration, then the install', async () => {
    const { core, fake, storage, installs } = await connectCore();
    expect(await core.installRegionTunnel(request)).toBe('installed');
    expect(fake.paths()).toEqual([
      'GET /client-portal/servers',
      'GET /client-portal/devices',
      'POST /client-portal/devices',
      'POST /client-portal/devices/30/switch-server',
      'GET /client-portal/devices/30/config/1',
    ]);
    expect(fake.requests[3].body).toEqual({ server_id: 1 });
    expect(storage.values.get('zvk.lastSwitch.30')).toBe('1');
    expect(installs).toEqual([
      { wgQuick: WG.replace('DNS = 10.0.0.1', 'DNS = 9.9.9.9'), flavor: 'wg', name: 'Frankfurt, DE' },
    ]);

    // the remembered switch is not sent again
    expect(await core.installRegionTunnel(request)).toBe('installed');
    expect(fake.paths().filter((p) => p.endsWith('switch-server'))).toHaveLength(1);
  });

  it('the flavour comes from the configuration, not the protocol setting', async () => {
    const { core, installs } = await connectCore();
    await core.installRegionTunnel({ ...request, serverType: 'amneziawg' });
    expect(installs).toMatchObject([{ flavor: 'wg' }]);
  });

  const switchFailures: Array<[string, { status: number; body: unknown }, string]> = [
    ['429 is the cool-down', { status: 429, body: { detail: 'slow down' } }, 'switch-cooldown'],
    ['a 500 whose body says 429 is not', { status: 500, body: { detail: 'upstream 429' } }, 'HTTP 500 on /devices/30/switch-server — {"detail":"upstream 429"}'],
  ];
  it.each(switchFailures)('%s', async (_name, reply, message) => {
    const { core, fake, storage, installs } = await connectCore();
    fake.reply('POST /client-portal/devices/30/switch-server', reply);
    await expect(core.installRegionTunnel(request)).rejects.toThrow(message);
    expect(storage.values.has('zvk.lastSwitch.30')).toBe(false);
    expect(installs).toEqual([]);
  });

  it('aborted after the configuration: nothing is installed', async () => {
    const { core, fake, installs } = await connectCore();
    let calls = 0;
    expect(await core.installRegionTunnel(request, () => ++calls > 1)).toBe('aborted');
    expect(fake.paths()).toContain('GET /client-portal/devices/30/config/1');
    expect(installs).toEqual([]);
  });

  it('a server that left the list and an empty configuration fail with their texts', async () => {
    const { core, fake } = await connectCore();
    await expect(core.installRegionTunnel({ ...request, serverId: 4 })).rejects.toThrow('No region found for server_id=4');
    fake.reply('GET /client-portal/devices/30/config/1', { status: 200, raw: '' });
    await expect(core.installRegionTunnel(request)).rejects.toThrow('panel returned an empty tunnel config');
  });

  it('a stalled configuration request ends after 20 s', async () => {
    const { core, fake } = await connectCore();
    fake.reply('GET /client-portal/devices/30/config/1', () => new Promise<Response>(() => {}));
    vi.useFakeTimers();
    const outcome = core.installRegionTunnel(request).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(19_900);
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(await outcome).toBe('The panel did not answer within 20 s');
  });

  it('a panel slow on every call holds the connect for one limit, not one per call', async () => {
    const { core, fake, installs } = await connectCore();
    const slow = (body: unknown) => () =>
      new Promise<Response>((resolve) => setTimeout(() => resolve(new Response(JSON.stringify(body), { status: 200 })), 15_000));
    fake.reply('GET /client-portal/servers', slow(SERVERS));
    fake.reply('GET /client-portal/devices', slow([{ id: 30 }]));
    fake.reply('POST /client-portal/devices', slow({ id: 30 }));
    fake.reply('POST /client-portal/devices/30/switch-server', slow({ id: 30 }));
    fake.reply('GET /client-portal/devices/30/config/1', slow({ config_text: WG }));
    vi.useFakeTimers();
    const outcome = core.installRegionTunnel(request).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(20_100);
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    expect(await outcome).toBe('The panel did not answer within 20 s');
    // nothing more is asked once the connect has been given up
    await vi.advanceTimersByTimeAsync(120_000);
    expect(fake.paths()).not.toContain('POST /client-portal/devices/30/switch-server');
    expect(installs).toEqual([]);
  });

  it('a stalled device list: no slot is created once the connect has been given up', async () => {
    const { core, fake } = await connectCore();
    fake.reply('GET /client-portal/devices', () => new Promise<Response>(() => {}));
    vi.useFakeTimers();
    const outcome = core.installRegionTunnel(request).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(20_100);
    expect(await outcome).toBe('The panel did not answer within 20 s');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.paths()).not.toContain('POST /client-portal/devices');
  });
});

describe('listRegions', () => {
  afterEach(() => vi.useRealTimers());

  it('probes every usable server once; a stalled or failed probe is 999 after at most 5 s', async () => {
    const { core, fake } = await connectCore();
    fake.reply('GET /client-portal/servers/1/probe', { status: 200, body: { rtt_ms: 0 } });
    fake.reply('GET /client-portal/servers/2/probe', () => new Promise<Response>(() => {}));
    vi.useFakeTimers();
    const listing = core.listRegions();
    await vi.advanceTimersByTimeAsync(5_000);
    const regions = await listing;
    expect(regions.map((r) => [r.code, r.ping, r.protocol])).toEqual([
      ['FRANKFUR-1', 0, 'wg'],
      ['AMSTERDA-2', 999, 'awg'],
    ]);
    expect(fake.paths().filter((p) => p.endsWith('/probe'))).toHaveLength(2);
  });
});
