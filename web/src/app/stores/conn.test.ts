import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const invoke = vi.fn();
vi.mock('../host', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: async () => () => {} }));

import { freshCore, INSTALL_ID, MemoryStorage } from '../../test/fakes';

const ACTIVE = { tier: 'pro', status: 'active', is_expired: false, expiry_date: '2099-01-01T00:00:00Z' };
const SERVERS = [
  { id: 1, display_name: 'Frankfurt', location: 'Frankfurt, DE', server_type: 'wireguard' },
  { id: 2, display_name: 'Amsterdam', location: 'Amsterdam, NL', server_type: 'amneziawg' },
  { id: 3, display_name: 'Stockholm', location: 'Stockholm, SE', server_type: 'amneziawg' },
];
const PINGS: Record<number, number> = { 1: 10, 2: 40, 3: 30 };
const OWN_SLOT = { id: 30, label: 'Windows 07D4' };
const OTHER_COMPUTER = { id: 8, label: 'Windows 91C0', is_bound: true };

async function connStore(
  options: { stored?: Record<string, string>; devices?: unknown[]; sub?: unknown; disconnect?: () => Promise<void> } = {},
) {
  const env = await freshCore({ storage: new MemoryStorage({ 'zvk.token': 't', ...options.stored }) });
  env.core.setDeviceIdProvider(async () => INSTALL_ID);
  let finishInstall: () => void = () => {};
  const installs: unknown[] = [];
  env.core.setVpnBridge({
    connect: async () => {},
    disconnect: options.disconnect ?? (async () => {}),
    getStatus: async () => ({ state: 'idle', bytesRx: 0, bytesTx: 0 }),
    onStatusChange: () => () => {},
    installConfig: (install) => {
      installs.push(install);
      return new Promise<void>((resolve) => (finishInstall = resolve));
    },
  });
  const { fake } = env;
  fake.reply('GET /client-portal/auth/me', { status: 200, body: { id: 9, username: 'kim' } });
  fake.reply('GET /client-portal/subscription', { status: 200, body: options.sub ?? ACTIVE });
  fake.reply('GET /client-portal/devices', { status: 200, body: options.devices ?? [OWN_SLOT] });
  fake.reply('POST /client-portal/devices', { status: 201, body: OWN_SLOT });
  fake.reply('GET /client-portal/servers', { status: 200, body: SERVERS });
  for (const [id, rtt] of Object.entries(PINGS)) fake.reply(`GET /client-portal/servers/${id}/probe`, { status: 200, body: { rtt_ms: rtt } });
  fake.reply('POST /client-portal/devices/30/switch-server', { status: 200, body: OWN_SLOT });
  for (const id of [1, 2, 3]) fake.reply(`GET /client-portal/devices/30/config/${id}`, { status: 200, body: { config_text: '[Interface]\nPrivateKey = k\n' } });
  const { useConnStore } = await import('./conn');
  const { useConfigStore } = await import('./config');
  const { useUiStore } = await import('./ui');
  setActivePinia(createPinia());
  return { ...env, conn: useConnStore(), config: useConfigStore(), ui: useUiStore(), installs, finishInstall: () => finishInstall() };
}

const snapshot = (state: string, since: number | null = 1_700_000_000) => ({ state, active: 'x', since_unix: since, last_handshake_unix: since });

describe('connection store', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  it('never takes another computer\'s slot: a failed creation is reported in the panel\'s words', async () => {
    const { conn, fake, storage, installs } = await connStore({ devices: [OTHER_COMPUTER] });
    fake.reply('POST /client-portal/devices', { status: 503, body: { detail: 'busy' } });
    await conn.loadRegions();
    expect(storage.values.has('zvk.slotId')).toBe(false);
    await conn.connect();
    expect(conn.phase).toBe('error');
    expect(conn.stageText).toBe('busy');
    expect(fake.paths().some((p) => p.includes('/devices/8/'))).toBe(false);
    expect(installs).toEqual([]);
  });

  it('a fixed protocol lists and selects only its regions', async () => {
    const { conn, config } = await connStore();
    config.settings.protocol = 'awg';
    await conn.loadRegions();
    expect(conn.regions.map((r) => r.serverId)).toEqual([2, 3]);
    expect(conn.selected).toBe('STOCKHOL-3');
    config.settings.protocol = 'auto';
    conn.selected = null;
    await conn.loadRegions();
    expect(conn.selected).toBe('FRANKFUR-1');
  });

  it('a protocol change shows at once the region a connect will use', async () => {
    const { conn, config, installs, finishInstall } = await connStore();
    config.settings.protocol = 'awg';
    await conn.loadRegions();
    expect(conn.selectedRegion?.serverId).toBe(3);
    config.settings.protocol = 'wg';
    conn.applyProtocol();
    expect(conn.selectedRegion?.serverId).toBe(1);
    expect(conn.regions.map((r) => r.serverId)).toEqual([1]);
    // a region that fits stays chosen
    config.settings.protocol = 'auto';
    conn.applyProtocol();
    expect(conn.selectedRegion?.serverId).toBe(1);
    const connecting = conn.connect();
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    finishInstall();
    await connecting;
    expect(installs[0]).toMatchObject({ name: 'Frankfurt, DE' });
  });

  it('the status poll waits for the install call; then statuses lead', async () => {
    const { conn, installs, finishInstall } = await connStore();
    await conn.loadRegions();
    vi.useFakeTimers();
    invoke.mockImplementation(async (command: string) => (command === 'tunnel_status' ? snapshot('disconnected', null) : null));
    const connecting = conn.connect();
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    expect(conn.phase).toBe('connecting');
    await vi.advanceTimersByTimeAsync(3000);
    // the service still reports the previous tunnel: not applied
    expect(conn.phase).toBe('connecting');
    finishInstall();
    await connecting;
    invoke.mockImplementation(async () => snapshot('connected'));
    await vi.advanceTimersByTimeAsync(3000);
    expect(conn.phase).toBe('connected');
    expect(conn.sessionStartMs).toBe(1_700_000_000_000);
  });

  it('a status poll answered after a disconnect leaves the disconnect shown', async () => {
    const { conn, installs, finishInstall } = await connStore();
    await conn.loadRegions();
    vi.useFakeTimers();
    const connecting = conn.connect();
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    finishInstall();
    await connecting;
    // the poll asks while the tunnel is still coming up; its answer comes after the disconnect
    let answer: (value: unknown) => void = () => {};
    invoke.mockImplementation((command: string) => (command === 'tunnel_status' ? new Promise((resolve) => (answer = resolve)) : Promise.resolve(null)));
    await vi.advanceTimersByTimeAsync(3000);
    const disconnecting = conn.disconnect();
    expect(conn.phase).toBe('disconnecting');
    answer(snapshot('connecting'));
    await disconnecting;
    await vi.advanceTimersByTimeAsync(0);
    expect(conn.phase).toBe('disconnecting');
    conn.onTunnelState(snapshot('disconnected', null));
    expect(conn.phase).toBe('idle');
  });

  it('repeated "connected" statuses write the saved session once', async () => {
    const { conn, storage } = await connStore();
    await conn.loadRegions();
    // the tunnel was brought up for the selection
    conn.tunnelRegion = conn.selectedRegion;
    const writes = vi.spyOn(storage, 'setItem');
    for (let i = 0; i < 3; i++) conn.onTunnelState(snapshot('connected'));
    await vi.waitFor(() => expect(storage.values.has('zvk.activeSession')).toBe(true));
    expect(writes.mock.calls.filter(([key]) => key === 'zvk.activeSession')).toHaveLength(1);
    conn.onTunnelState(snapshot('disconnected'));
    // a new tunnel for the selection
    conn.tunnelRegion = conn.selectedRegion;
    conn.onTunnelState(snapshot('connected'));
    await vi.waitFor(() => expect(writes.mock.calls.filter(([key]) => key === 'zvk.activeSession')).toHaveLength(2));
  });

  const refusals: Array<[string, string]> = [
    ['connected', 'connected'],
    ['error', 'idle'],
  ];
  it.each(refusals)('a refused plan while %s leaves the phase %s', async (before, after) => {
    const { conn, ui } = await connStore({ sub: { tier: 'free', status: 'active' } });
    conn.phase = before as 'connected';
    const required = vi.fn();
    window.addEventListener('tessaline:subscription-required', required);
    await conn.connect();
    window.removeEventListener('tessaline:subscription-required', required);
    expect(conn.phase).toBe(after);
    expect(ui.error?.title).toBe('Active plan required');
    expect(required).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an automatic account resumes its session and the connect goes on', 'automatic', 1],
    ['a password account is signed out with the reason', 'legacy', 0],
  ] as const)('a session the panel ended: %s; no plan problem is claimed', async (_name, mode, installed) => {
    const { conn, ui, fake, storage, installs, finishInstall } = await connStore({ stored: { 'zvk.autoDeviceKey': 'dk-1' } });
    await conn.loadRegions();
    // no plan in the cache: the connect asks the panel
    await vi.waitFor(() => expect(storage.values.has('zvk.sub')).toBe(true));
    storage.values.delete('zvk.sub');
    const { useAuthStore, SESSION_ENDED_TEXT } = await import('./auth');
    const auth = useAuthStore();
    auth.$patch({ token: 'dpapi-managed', autoMode: mode, hydrated: true });
    fake.reply('GET /client-portal/subscription', { status: 401 }, { status: 200, body: ACTIVE });
    fake.reply('POST /client-portal/auth/auto/resume', { status: 200, body: { access_token: 't2', user: { id: 9, username: 'kim' } } });
    const required = vi.fn();
    window.addEventListener('tessaline:subscription-required', required);
    const connecting = conn.connect();
    await vi.waitFor(() => expect(installs.length + (auth.token === null ? 1 : 0)).toBe(1));
    finishInstall();
    await connecting;
    window.removeEventListener('tessaline:subscription-required', required);
    expect(required).not.toHaveBeenCalled();
    expect(ui.error?.title).not.toBe('Active plan required');
    expect(installs).toHaveLength(installed);
    if (mode === 'automatic') {
      expect(auth.token).toBe('dpapi-managed');
      expect(storage.values.get('zvk.token')).toBe('t2');
    } else {
      expect(auth).toMatchObject({ token: null, error: SESSION_ENDED_TEXT });
      expect(conn.phase).toBe('idle');
    }
  });

  it('disconnect goes idle at the latest 1.5 s after the command answered', async () => {
    const { conn } = await connStore();
    vi.useFakeTimers();
    conn.phase = 'connected';
    await conn.disconnect();
    expect(conn).toMatchObject({ phase: 'disconnecting', stageText: 'Disconnecting…' });
    await vi.advanceTimersByTimeAsync(1499);
    expect(conn.phase).toBe('disconnecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(conn.phase).toBe('idle');
  });

  const failedDisconnects: Array<[string, () => Promise<unknown>, string, string]> = [
    ['the service cannot be asked either', async () => {
      throw new Error('tunneld response timed out');
    }, 'connected', 'The tunnel service is not running.'],
    ['the service says the tunnel runs', async () => snapshot('connected'), 'connected', 'The tunnel service is not running.'],
    ['the service says it is down', async () => snapshot('disconnected'), 'idle', ''],
  ];
  it.each(failedDisconnects)('a failed disconnect goes back to what was shown; %s', async (_name, status, phase, line) => {
    const { conn } = await connStore({
      disconnect: async () => {
        throw { code: 'internal', data: { message: 'The tunnel service is not running.' } };
      },
    });
    vi.useFakeTimers();
    conn.phase = 'connected';
    invoke.mockImplementation(async (command: string) => (command === 'tunnel_status' ? status() : null));
    await conn.disconnect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(conn).toMatchObject({ phase, stageText: line });
    // the line stays with the service's repeated statuses; its "disconnected" turns it idle
    conn.onTunnelState(snapshot('connected'));
    expect(conn.stageText).toBe(line);
    conn.onTunnelState(snapshot('disconnected'));
    expect(conn).toMatchObject({ phase: 'idle', stageText: '' });
  });

  it('a quick second region switch never shows the tunnel down; the last pick connects', async () => {
    const { conn, installs, finishInstall } = await connStore();
    await conn.loadRegions();
    conn.onTunnelState(snapshot('connected'));
    vi.useFakeTimers();
    const phases: string[] = [];
    conn.$subscribe(() => phases.push(conn.phase));
    conn.selectRegion('STOCKHOL-3');
    conn.selectRegion('AMSTERDA-2');
    await vi.advanceTimersByTimeAsync(0);
    // the older switch has seen it was overtaken; the service reports the old tunnel gone
    conn.onTunnelState(snapshot('disconnected'));
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    finishInstall();
    await vi.advanceTimersByTimeAsync(0);
    expect(phases).not.toContain('idle');
    expect(installs[0]).toMatchObject({ name: 'Amsterdam, NL' });
  });

  it('choosing a protocol never touches a running tunnel; Home shows the next connect\'s region', async () => {
    const disconnect = vi.fn(async () => {});
    const { conn, config } = await connStore({ disconnect });
    await conn.loadRegions();
    conn.tunnelRegion = conn.selectedRegion;
    conn.onTunnelState(snapshot('connected'));
    config.settings.protocol = 'awg';
    conn.applyProtocol();
    await new Promise((resolve) => setTimeout(resolve, 600));
    expect(disconnect).not.toHaveBeenCalled();
    expect(conn.phase).toBe('connected');
    expect(conn.selectedRegion?.serverId).toBe(3);
    expect(conn.shownTunnelRegion?.serverId).toBe(1);
  });
});

describe('a tunnel in another region than the selection', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  const savedServer = (storage: { values: Map<string, string> }) =>
    JSON.parse(storage.values.get('zvk.activeSession') ?? '{}').region?.serverId;

  // A restart while connected: WireGuard is chosen now, the saved session names [saved] (or none).
  async function restartedWith(saved: number | 'unlisted' | null, state = 'connected') {
    const store = await connStore();
    const { conn, config, storage } = store;
    await conn.loadRegions();
    const unlisted = { ...conn.listedRegions[1], code: 'OSAKA-99', serverId: 99, name: 'Osaka, JP' };
    const region = saved === 'unlisted' ? unlisted : conn.listedRegions.find((r) => r.serverId === saved);
    if (region) storage.values.set('zvk.activeSession', JSON.stringify({ region, connectedAt: 1 }));
    config.settings.protocol = 'wg';
    conn.applyProtocol();
    invoke.mockImplementation(async (command: string) => (command === 'tunnel_status' ? snapshot(state) : null));
    // the service's status before the saved session is read writes no guess over it
    conn.onTunnelState(snapshot('connected'));
    await conn.reconcileTunnelStatus();
    conn.onTunnelState(snapshot('connected'));
    return store;
  }

  // [saved session, the service's state at the restart, tunnel region after the restart, session saved after it]
  const restarts: Array<[number | 'unlisted' | null, string, number, number]> = [
    [2, 'connected', 2, 2],
    [2, 'reconnecting', 2, 2],
    ['unlisted', 'connected', 99, 99],
    [null, 'connected', 1, 1],
    [null, 'connecting', 1, 1],
  ];
  it.each(restarts)('a restart with the saved region %s, %s: the tunnel\'s region %s, saved %s; the selection stays in the list', async (saved, state, tunnel, stored) => {
    const { conn, storage } = await restartedWith(saved, state);
    expect(conn.phase).toBe('connected');
    expect(conn.runningRegion?.serverId).toBe(tunnel);
    expect(conn.selectedRegion?.serverId).toBe(1);
    await vi.waitFor(() => expect(savedServer(storage)).toBe(stored));
    conn.onTunnelState(snapshot('connected'));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(savedServer(storage)).toBe(stored);
  });

  it('picking the selection while the tunnel runs elsewhere switches to it; picking it again does nothing', async () => {
    const { conn, installs, finishInstall } = await restartedWith(2);
    expect(conn.selected).toBe('FRANKFUR-1');
    vi.useFakeTimers();
    conn.selectRegion('FRANKFUR-1');
    expect(conn).toMatchObject({ phase: 'connecting', stageText: 'Switching to Frankfurt, DE…', _isSwitching: true });
    expect(conn.runningRegion?.serverId).toBe(1);
    await vi.advanceTimersByTimeAsync(500);
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    finishInstall();
    await vi.advanceTimersByTimeAsync(0);
    expect(installs[0]).toMatchObject({ name: 'Frankfurt, DE', flavor: 'wg' });
    conn.onTunnelState(snapshot('connected'));
    expect(conn.runningRegion?.serverId).toBe(1);
    conn.selectRegion('FRANKFUR-1');
    expect(conn.phase).toBe('connected');
    expect(conn._isSwitching).toBe(false);
  });

  it('the previous tunnel\'s "disconnected" during a connect leaves the region coming up', async () => {
    const { conn, config, storage, installs, finishInstall } = await connStore();
    await conn.loadRegions();
    const connecting = conn.connect();
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    // a protocol chosen meanwhile moves the selection, not the tunnel being installed
    config.settings.protocol = 'awg';
    conn.applyProtocol();
    conn.onTunnelState(snapshot('disconnected', null));
    finishInstall();
    await connecting;
    conn.onTunnelState(snapshot('connected'));
    expect(conn.runningRegion?.serverId).toBe(1);
    await vi.waitFor(() => expect(savedServer(storage)).toBe(1));
  });

  it('a connect after a failed one names the selection, not the failed attempt\'s region', async () => {
    const { conn, config, installs } = await connStore();
    await conn.loadRegions();
    conn.tunnelRegion = conn.selectedRegion;
    conn.onTunnelState(snapshot('failed', null));
    config.settings.protocol = 'awg';
    conn.applyProtocol();
    void conn.connect();
    expect(conn.phase).toBe('connecting');
    expect(conn.runningRegion?.serverId).toBe(3);
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    expect(installs[0]).toMatchObject({ name: 'Stockholm, SE' });
  });
});

// Panel replies shared by the connect road's tables: no answer until the limit, no connection, a 503.
const stall = (init?: RequestInit) =>
  new Promise<Response>((_, reject) => init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
const offline = new TypeError('Failed to fetch');
const PANEL_503 = 'The panel could not complete the request (error 503). Try again in a moment.';

describe('the connect road before the install', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  const EXPIRED = { tier: 'pro', status: 'expired', is_expired: true, expiry_date: '2020-01-01T00:00:00Z' };

  // [case, cached plan, replies, phase, stage text, toast, at the latest (ms)]
  const roads: Array<[string, unknown, Record<string, unknown>, string, string, string | undefined, number]> = [
    ['the plan read stalls, nothing cached', null, { 'GET /client-portal/subscription': stall }, 'error', 'The panel is not answering. Try again in a moment.', undefined, 8_000],
    // the panel answered: its error, not its silence
    ['the plan read answers 503, nothing cached', null, { 'GET /client-portal/subscription': { status: 503 } }, 'error', 'The panel could not complete the request (error 503). Try again in a moment.', undefined, 1_000],
    ['the plan read finds no connection, nothing cached', null, { 'GET /client-portal/subscription': new TypeError('Failed to fetch') }, 'error', 'The panel is not answering. Try again in a moment.', undefined, 1_000],
    ['the plan read stalls, an active plan cached', ACTIVE, { 'GET /client-portal/subscription': stall }, 'connecting', 'Connecting…', undefined, 8_000],
    ['the plan ended since it was cached', ACTIVE, { 'GET /client-portal/subscription': { status: 200, body: EXPIRED } }, 'idle', '', 'Active plan required', 1_000],
    ['the plan read stalls, an ended plan cached', EXPIRED, { 'GET /client-portal/subscription': stall }, 'idle', '', 'Active plan required', 8_000],
    ['the plan read fails, an ended plan cached', EXPIRED, { 'GET /client-portal/subscription': { status: 500, body: {} } }, 'idle', '', 'Active plan required', 1_000],
    ['the slot stalls', ACTIVE, { 'POST /client-portal/devices': stall, 'GET /client-portal/devices': stall }, 'error', 'The panel is not answering. Try again in a moment.', undefined, 15_000],
    // the slot step failed: what failed is said, never the device limit
    ['the slot step gets no answer', ACTIVE, { 'POST /client-portal/devices': offline, 'GET /client-portal/devices': offline }, 'error', 'The panel is not answering. Try again in a moment.', undefined, 1_000],
    ['the slot step answers 503', ACTIVE, { 'POST /client-portal/devices': { status: 503, raw: '<html>busy</html>' }, 'GET /client-portal/devices': { status: 503, raw: '' } }, 'error', PANEL_503, undefined, 1_000],
    ['the creation answers 503, the list has only other computers', ACTIVE, { 'POST /client-portal/devices': { status: 503, raw: '' }, 'GET /client-portal/devices': { status: 200, body: [OTHER_COMPUTER] } }, 'error', PANEL_503, undefined, 1_000],
    ['the creation is refused, the list gets no answer', ACTIVE, { 'POST /client-portal/devices': { status: 409, body: { detail: 'device_limit: 1' } }, 'GET /client-portal/devices': offline }, 'error', 'The panel is not answering. Try again in a moment.', undefined, 1_000],
    // the panel answered and gave no slot: the account has none for this computer
    ['the creation is refused, every listed slot is another computer\'s', ACTIVE, { 'POST /client-portal/devices': { status: 409, body: { detail: 'device_limit: 1' } }, 'GET /client-portal/devices': { status: 200, body: [OTHER_COMPUTER] } }, 'error', 'No device slot is available for this account.', 'Device unavailable', 1_000],
  ];
  it.each(roads)('%s: "Connecting…" at once, one read each, an answer in time', async (_name, cached, replies, phase, stage, toast, limit) => {
    const { conn, ui, fake, storage } = await connStore();
    await conn.loadRegions();
    await vi.waitFor(() => expect(storage.values.has('zvk.sub')).toBe(true));
    // the cached plan is the signed-in account's, as the earlier read wrote it
    const owner = JSON.parse(storage.values.get('zvk.sub')!).account_id;
    storage.values.set('zvk.accountId', owner);
    if (cached) storage.values.set('zvk.sub', JSON.stringify({ ...(cached as object), account_id: owner }));
    else storage.values.delete('zvk.sub');
    for (const [route, reply] of Object.entries(replies)) fake.reply(route, reply as never);
    const earlier = fake.requests.length;
    vi.useFakeTimers();
    const connecting = conn.connect();
    expect(conn).toMatchObject({ phase: 'connecting', stageText: 'Connecting…' });
    await vi.advanceTimersByTimeAsync(limit);
    expect(conn).toMatchObject({ phase, stageText: stage });
    expect(ui.error?.title).toBe(toast);
    void connecting;
    const reads = (route: string) => fake.paths().slice(earlier).filter((p) => p === route).length;
    expect(reads('GET /client-portal/subscription')).toBeLessThanOrEqual(1);
    expect(reads('GET /client-portal/auth/me')).toBe(0);
  });

  // Past the road's 15 s, the words name what is still awaited. Twenty servers whose probes stall
  // keep the round probing for 20 s (six probes at once, 5 s each).
  const MANY = Array.from({ length: 20 }, (_, i) => ({ id: 100 + i, location: `Place ${i}, DE`, server_type: 'wireguard' }));
  it.each([
    ['only the probes of the listed servers', 'The servers are slow to answer. Try again in a moment.'],
    ['the server list', 'The panel is not answering. Try again in a moment.'],
  ])('the road\'s limit passes while it waits for %s', async (awaited, stage) => {
    const { conn, fake } = await connStore();
    if (awaited === 'the server list') fake.reply('GET /client-portal/servers', stall);
    else {
      fake.reply('GET /client-portal/servers', { status: 200, body: MANY });
      for (const { id } of MANY) fake.reply(`GET /client-portal/servers/${id}/probe`, stall);
    }
    vi.useFakeTimers();
    void conn.connect();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(conn).toMatchObject({ phase: 'connecting', stageText: 'Connecting…' });
    await vi.advanceTimersByTimeAsync(1);
    expect(conn).toMatchObject({ phase: 'error', stageText: stage });
  });

  // The start's listing is still awaited (or fails at once) when Connect is pressed: the connect
  // says what became of it, never that no location is available. A listing left unanswered while
  // the panel answers the connect's plan read is asked again: the connect then ends at its own
  // limit, and the failure is told when the listing asked again fails too.
  it.each([
    ['gets no answer', stall, 10_000, 15_100, 5_000, 'The panel is not answering. Try again in a moment.', 'The server list did not answer within 20 s'],
    ['answers 503', { status: 503 }, 0, 100, 0, PANEL_503, PANEL_503],
  ])('the start\'s region list %s during a connect', async (_name, reply, connectAt, endsAfter, toldAfter, stage, toast) => {
    const { conn, ui, fake } = await connStore({ stored: { 'zvk.slotId': '30', 'zvk.currentDeviceSlotId': '30' } });
    conn.currentSlotId = 30;
    fake.reply('GET /client-portal/servers', reply as never);
    vi.useFakeTimers();
    void conn.loadRegions();
    await vi.advanceTimersByTimeAsync(connectAt);
    void conn.connect();
    await vi.advanceTimersByTimeAsync(endsAfter);
    expect(conn).toMatchObject({ phase: 'error', stageText: stage });
    await vi.advanceTimersByTimeAsync(toldAfter);
    expect(ui.error).toMatchObject({ title: "Couldn't load regions", body: toast });
  });

  it('after a start whose profile read failed, the road reads no profile and each thing once', async () => {
    const { conn, fake, installs, finishInstall } = await connStore();
    const connecting = conn.connect();
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    finishInstall();
    await connecting;
    const reads = (route: string) => fake.paths().filter((p) => p === route).length;
    // (the install step lists the servers once more, without probes, to check the region is still there)
    expect([reads('GET /client-portal/auth/me'), reads('GET /client-portal/subscription'), reads('GET /client-portal/servers/1/probe')]).toEqual([0, 1, 1]);
  });
});


describe('the install step', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  const SILENT = 'The panel is not answering. Try again in a moment.';

  // The slot is known, so only the install step asks the panel: what failed is said, never the
  // device slot, the device limit or the browser's own words. [case, replies, stage text, at the latest (ms)]
  const installs: Array<[string, Record<string, unknown>, string, number]> = [
    ['the device list and creation get no answer', { 'GET /client-portal/devices': offline, 'POST /client-portal/devices': offline }, SILENT, 1_000],
    ['the device list and creation stall', { 'GET /client-portal/devices': stall, 'POST /client-portal/devices': stall }, SILENT, 20_000],
    ['the device list and creation answer 503', { 'GET /client-portal/devices': { status: 503, raw: '' }, 'POST /client-portal/devices': { status: 503, raw: '<html>busy</html>' } }, PANEL_503, 1_000],
    ['the creation answers 503, the list has only other computers', { 'GET /client-portal/devices': { status: 200, body: [OTHER_COMPUTER] }, 'POST /client-portal/devices': { status: 503, raw: '' } }, PANEL_503, 1_000],
    ['the device limit, the list gets no answer', { 'GET /client-portal/devices': offline, 'POST /client-portal/devices': { status: 409, body: { detail: 'device_limit: 1' } } }, SILENT, 1_000],
    ['the server list gets no answer', { 'GET /client-portal/servers': offline }, SILENT, 1_000],
    ['the switch gets no answer', { 'POST /client-portal/devices/30/switch-server': offline }, SILENT, 1_000],
    ['the switch stalls', { 'POST /client-portal/devices/30/switch-server': stall }, SILENT, 20_000],
    ['the configuration gets no answer', { 'GET /client-portal/devices/30/config/1': offline }, SILENT, 1_000],
  ];
  it.each(installs)('%s', async (_name, replies, stage, limit) => {
    const { conn, ui, fake, installs: installed } = await connStore({ stored: { 'zvk.slotId': '30', 'zvk.currentDeviceSlotId': '30' } });
    await conn.loadRegions();
    conn.currentSlotId = 30;
    for (const [route, reply] of Object.entries(replies)) fake.reply(route, reply as never);
    vi.useFakeTimers();
    void conn.connect();
    await vi.advanceTimersByTimeAsync(limit);
    expect(conn).toMatchObject({ phase: 'error', stageText: stage });
    expect(ui.error).toBeNull();
    expect(installed).toEqual([]);
  });
});

describe('the start\'s own reads', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  // An answer the panel gives only after `ms`.
  const late = (ms: number, body: unknown) => () =>
    new Promise<Response>((resolve) =>
      setTimeout(() => resolve(new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' } })), ms),
    );

  it('the region step waits for a stalled profile only as long as the start does; the late profile fills the slots and keeps a slot known meanwhile', async () => {
    const { conn, fake } = await connStore({ stored: { 'zvk.currentDeviceSlotId': '30' } });
    fake.reply('GET /client-portal/devices', late(12_000, [OWN_SLOT]));
    vi.useFakeTimers();
    // the boot's region step and Home's, at once
    const listed = Promise.all([conn.loadRegions(), conn.loadRegions()]);
    await vi.advanceTimersByTimeAsync(5_000);
    await listed;
    expect(conn.regions.map((r) => r.serverId)).toEqual([1, 2, 3]);
    expect(conn.slots).toEqual([]);
    // the connect's slot step found the slot meanwhile
    conn.currentSlotId = 31;
    await vi.advanceTimersByTimeAsync(7_000);
    expect(conn.slots.map((s) => [s.id, s.current])).toEqual([[30, true]]);
    expect(conn.currentSlotId).toBe(31);
    expect(fake.paths().filter((p) => p === 'GET /client-portal/devices')).toHaveLength(1);
  });

  it('a profile that comes after a sign-out fills nothing', async () => {
    const { conn, fake } = await connStore({ stored: { 'zvk.currentDeviceSlotId': '30' } });
    fake.reply('GET /client-portal/devices', late(12_000, [OWN_SLOT]));
    vi.useFakeTimers();
    void conn.loadRegions();
    await vi.advanceTimersByTimeAsync(6_000);
    conn.resetState();
    await vi.advanceTimersByTimeAsync(7_000);
    expect([conn.slots, conn.currentSlotId]).toEqual([[], null]);
  });

  // What the page did since the start before the start's status read answered:
  // [the page's act, the service's state, phase and line after]
  const acts: Record<string, (store: Awaited<ReturnType<typeof connStore>>) => Promise<void>> = {
    // the service's own event put the phase to "connecting" (another client's connect)
    nothing: async ({ conn }) => conn.onTunnelState(snapshot('connecting', null)),
    'a connect still in its plan step': async ({ conn, fake }) => {
      fake.reply('GET /client-portal/subscription', stall);
      void conn.connect();
      await vi.advanceTimersByTimeAsync(100);
    },
    'a connect the panel refused': async ({ conn, fake }) => {
      fake.reply('GET /client-portal/subscription', { status: 503 });
      await conn.connect();
    },
  };
  const startReads: Array<[string, string, string, string]> = [
    ['nothing', 'disconnected', 'idle', ''],
    ['nothing', 'failed', 'error', 'Couldn\'t reach the gateway.'],
    ['a connect still in its plan step', 'disconnected', 'connecting', 'Connecting…'],
    ['a connect still in its plan step', 'failed', 'connecting', 'Connecting…'],
    ['a connect the panel refused', 'disconnected', 'error', PANEL_503],
    ['a connect the panel refused', 'failed', 'error', PANEL_503],
  ];
  for (const read of ['readTunnelStatus', 'reconcileTunnelStatus'] as const) {
    it.each(startReads)(`${read} after %s: the service's "%s" leaves the phase %s`, async (act, state, phase, line) => {
      const store = await connStore();
      vi.useFakeTimers();
      await acts[act](store);
      invoke.mockImplementation(async (command: string) => (command === 'tunnel_status' ? snapshot(state, null) : null));
      await store.conn[read]();
      expect(store.conn).toMatchObject({ phase, stageText: line });
      // the service's own statuses still apply
      store.conn.onTunnelState(snapshot('failed', null));
      expect(store.conn.phase).toBe('error');
    });

    // The running tunnel the read was asked about is taken down by the user before it answers.
    it(`${read} answered after a disconnect of the page: its "connected" is older and changes nothing`, async () => {
      const { conn } = await connStore();
      conn.onTunnelState(snapshot('connected'));
      invoke.mockImplementation(async (command: string) => {
        if (command !== 'tunnel_status') return null;
        await conn.disconnect();
        conn.onTunnelState(snapshot('disconnected', null));
        return snapshot('connected');
      });
      await conn[read]();
      expect(conn).toMatchObject({ phase: 'idle', stageText: '', tunnelRegion: null });
    });
  }
});

describe('an account being left, a teardown still running, the start', () => {
  beforeEach(() => {
    invoke.mockReset().mockResolvedValue(null);
  });
  afterEach(() => vi.useRealTimers());

  it('Sign out pressed during a connect: it goes no further, starts no other, and keeps nothing it reads', async () => {
    const { conn, fake, storage, installs } = await connStore();
    let answerList: () => void = () => {};
    fake.reply('GET /client-portal/servers', () => new Promise<Response>((resolve) => (answerList = () => resolve(new Response(JSON.stringify(SERVERS))))));
    const connecting = conn.connect();
    await vi.waitFor(() => expect(fake.paths()).toContain('GET /client-portal/servers'));
    conn.leaveAccount();
    expect(conn).toMatchObject({ phase: 'disconnecting' });
    await conn.connect();
    answerList();
    await connecting;
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(installs).toEqual([]);
    expect(storage.values.has('zvk.regions.v2')).toBe(false);
    expect(conn.regions).toEqual([]);
    expect(fake.paths().filter((p) => p === 'GET /client-portal/subscription')).toHaveLength(1);
  });

  it('a tunnel that comes up for the account left is taken down, and nothing of it is kept', async () => {
    const { conn, storage } = await connStore();
    conn.leaveAccount();
    conn.resetState();
    conn.onTunnelState(snapshot('connecting'));
    conn.onTunnelState(snapshot('connected'));
    expect(invoke.mock.calls.filter(([command]) => command === 'tunnel_disconnect')).toHaveLength(1);
    expect(conn.phase).toBe('disconnecting');
    expect(storage.values.has('zvk.activeSession')).toBe(false);
    conn.onTunnelState(snapshot('disconnected', null));
    expect(conn.phase).toBe('idle');
    // the next account's tunnels are its own
    const { enteredAccount } = await import('./connStart');
    enteredAccount();
    conn.onTunnelState(snapshot('connected'));
    expect(conn.phase).toBe('connected');
    expect(invoke.mock.calls.filter(([command]) => command === 'tunnel_disconnect')).toHaveLength(1);
  });

  it('the teardown before a connect ends during its road: the connect shows its own steps and ending', async () => {
    const { conn, installs, finishInstall } = await connStore();
    await conn.loadRegions();
    const connecting = conn.connect();
    conn.onTunnelState(snapshot('disconnecting', null));
    conn.onTunnelState(snapshot('disconnected', null));
    expect(conn).toMatchObject({ phase: 'connecting', stageText: 'Connecting…' });
    await vi.waitFor(() => expect(installs).toHaveLength(1));
    finishInstall();
    await connecting;
    conn.onTunnelState(snapshot('connected'));
    expect(conn.phase).toBe('connected');
    // once its install is answered the service's statuses are the connect's own
    conn.onTunnelState(snapshot('disconnected', null));
    expect(conn.phase).toBe('idle');
  });

  it.each([
    [
      'a Disconnect',
      async (conn: { disconnect: () => Promise<void>; onTunnelState: (s: unknown) => void }) => {
        await conn.disconnect();
        conn.onTunnelState(snapshot('disconnected', null));
      },
    ],
    ['a Connect', (conn: { connect: () => Promise<void> }) => void conn.connect()],
    ['a sign-out', (conn: { leaveAccount: () => void }) => conn.leaveAccount()],
  ])('%s while the start lists the regions cancels the connect at launch', async (_name, act) => {
    const { conn, fake } = await connStore();
    let answerList: () => void = () => {};
    fake.reply('GET /client-portal/servers', () => new Promise<Response>((resolve) => (answerList = () => resolve(new Response(JSON.stringify(SERVERS))))), { status: 200, body: SERVERS });
    const starting = conn.startSignedIn(() => true);
    await vi.waitFor(() => expect(fake.paths()).toContain('GET /client-portal/servers'));
    await act(conn as never);
    const launches = vi.spyOn(conn, 'connect');
    answerList();
    await starting;
    expect(launches).not.toHaveBeenCalled();
  });

  it.each([
    ['answers', () => Promise.resolve({ state: 'disconnected', active: null, since_unix: null, last_handshake_unix: null }), 1],
    ['fails', () => Promise.reject({ code: 'internal', data: { message: 'tunneld response timed out' } }), 0],
  ])('the connect at launch when the status read %s', async (_name, status, launches) => {
    const { conn } = await connStore();
    invoke.mockImplementation((command: string) => (command === 'tunnel_status' ? status() : Promise.resolve(null)));
    const connect = vi.spyOn(conn, 'connect').mockResolvedValue();
    await conn.startSignedIn(() => true);
    expect(connect).toHaveBeenCalledTimes(launches);
  });

  it('Home and the shortcut wait for the first status before acting: it names the running tunnel', async () => {
    const { conn } = await connStore();
    let answer: (value: unknown) => void = () => {};
    invoke.mockImplementation((command: string) => (command === 'tunnel_status' ? new Promise((resolve) => (answer = resolve)) : Promise.resolve(null)));
    void conn.readTunnelStatus();
    expect(conn.statusKnown).toBe(false);
    const waiting = conn.whenStatusKnown();
    answer(snapshot('connected'));
    expect(await waiting).toBe(true);
    expect(conn).toMatchObject({ statusKnown: true, phase: 'connected' });
  });

  it('a press waits for the status however long it takes; a failed read leaves it unknown and the next press asks again', async () => {
    vi.useFakeTimers();
    const { conn } = await connStore();
    const answers: Array<{ resolve: (value: unknown) => void; reject: (reason: unknown) => void }> = [];
    invoke.mockImplementation((command: string) =>
      command === 'tunnel_status' ? new Promise((resolve, reject) => answers.push({ resolve, reject })) : Promise.resolve(null),
    );
    void conn.readTunnelStatus();
    let outcome: boolean | null = null;
    void conn.whenStatusKnown().then((known) => (outcome = known));
    // one read at a time: the press waits for the start's
    expect(answers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(outcome).toBeNull();
    answers[0].reject({ code: 'internal', data: { message: 'tunneld response timed out' } });
    await vi.waitFor(() => expect(outcome).toBe(false));
    expect(conn).toMatchObject({ statusKnown: false, statusUnread: true, phase: 'idle' });
    const second = conn.whenStatusKnown();
    expect(answers).toHaveLength(2);
    expect(conn.statusUnread).toBe(false);
    // a status event answers the press before its read does
    conn.onTunnelState(snapshot('connected'));
    expect(await second).toBe(true);
    expect(conn.phase).toBe('connected');
  });
});
