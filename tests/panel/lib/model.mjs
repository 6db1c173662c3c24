// The stand-in panel's state: accounts, sessions, servers, device slots,
// billing, help desk and notifications. One instance serves both listeners.
import { randomInt } from 'node:crypto';
import { DEFAULT_BRANDING, findPlan, serverRows } from './catalog.mjs';
import { amneziaParams, generateKeyPair, generatePresharedKey } from './wireguard.mjs';
import {
  digest,
  hashPassword,
  newDeviceKey,
  newRecoveryCode,
  newToken,
  publicAccountName,
} from './secrets.mjs';
import { seedAccounts } from './seed.mjs';
import { tunnelOptions } from './tunnel-options.mjs';

const DAY_MS = 24 * 60 * 60 * 1000;
const STATE_VERSION = 1;

export const DEFAULT_CONFIG = Object.freeze({
  tokenLifetimeSeconds: 3600,
  // Minimum seconds between two switch-server calls for one slot (429 inside).
  switchCooldownSeconds: 0,
  // Plan given to new accounts (automatic and registered).
  newAccountTier: 'trial',
  newAccountDays: 7,
  lockAfterFailures: 5,
  lockSeconds: 900,
  recoverAttemptsPerMinute: 5,
  // Support answers a user's message after this many ms (0: never).
  supportAutoReplyMs: 0,
  invoiceLifetimeSeconds: 3600,
});

export class PanelModel {
  constructor({ demo = false } = {}) {
    this.reset({ demo });
  }

  // Everything a restart keeps (a state file): not the timers, the lock-out counters of
  // recovery attempts or a branding failure set by a test.
  snapshot() {
    return {
      version: STATE_VERSION,
      demo: this.demo,
      config: this.config,
      counters: [...this.counters],
      users: [...this.users.values()],
      tokens: [...this.tokens],
      devices: [...this.devices.values()],
      servers: this.servers,
      invoices: [...this.invoices.values()],
      purchases: [...this.purchases],
      threads: this.threads,
      images: [...this.images],
      notifications: this.notifications,
      branding: this.branding,
    };
  }

  // Takes over a snapshot; throws on one this version cannot read.
  restore(state) {
    if (state === null || typeof state !== 'object' || state.version !== STATE_VERSION) {
      throw new Error(`not a panel state of version ${STATE_VERSION}`);
    }
    this.reset({ demo: state.demo });
    this.config = { ...this.config, ...state.config };
    this.counters = new Map(state.counters);
    this.users = new Map(state.users.map((u) => [u.id, u]));
    this.tokens = new Map(state.tokens);
    this.devices = new Map(state.devices.map((d) => [d.id, d]));
    this.servers = state.servers;
    this.invoices = new Map(state.invoices.map((i) => [i.id, i]));
    this.purchases = new Map(state.purchases);
    this.threads = state.threads;
    this.images = new Map(state.images);
    this.notifications = state.notifications;
    this.branding = state.branding;
  }

  reset({ demo = this.demo } = {}) {
    this.demo = Boolean(demo);
    this.config = { ...DEFAULT_CONFIG, supportAutoReplyMs: this.demo ? 4000 : 0 };
    this.counters = new Map();
    this.users = new Map();
    this.tokens = new Map();
    this.devices = new Map();
    this.servers = [];
    this.invoices = new Map();
    this.purchases = new Map();
    this.threads = [];
    this.images = new Map();
    this.notifications = [];
    this.recoverAttempts = new Map();
    this.branding = { ...DEFAULT_BRANDING };
    this.brandingFailure = null;
    this.priceChanges = new Map();
    for (const timer of this.timers || []) clearTimeout(timer);
    this.timers = new Set();
    serverRows(this.demo).forEach((row) => this.addServer(rowToServer(row)));
    seedAccounts(this);
    // A new demo panel numbers its new accounts from a point of its own: an account made after
    // starting over never shows the reference of the one it replaced.
    if (this.demo) this.counters.set('user', this.counters.get('user') + randomInt(1, 90000));
  }

  now() {
    return Date.now();
  }

  nextId(kind, start = 1) {
    const value = this.counters.has(kind) ? this.counters.get(kind) + 1 : start;
    this.counters.set(kind, value);
    return value;
  }

  later(ms, fn) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
      this.onChange?.();
    }, ms);
    timer.unref?.();
    this.timers.add(timer);
  }

  stopTimers() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  // --- accounts -----------------------------------------------------------

  newUser(fields) {
    const id = this.nextId('user', 1001);
    const now = this.now();
    const tier = fields.tier ?? this.config.newAccountTier;
    const days = fields.days ?? this.config.newAccountDays;
    const user = {
      id,
      kind: 'password',
      username: '',
      email: '',
      full_name: '',
      auto_public_name: '',
      password_hash: null,
      failed_logins: 0,
      locked_until: 0,
      platform: null,
      device_id: null,
      device_key_digest: null,
      recovery_code_digest: null,
      created_at: new Date(now).toISOString(),
      subscription: {
        id: this.nextId('subscription', 501),
        tier,
        status: fields.status ?? 'active',
        expires_at: tier === 'free' || days == null ? null : now + days * DAY_MS,
        auto_renew: false,
        auto_renew_source: null,
        auto_renew_duration_days: null,
        traffic_used_gb: fields.traffic_used_gb ?? 0,
      },
      balance: { enabled: true, currency: 'USD', available_minor: 0, transactions: [] },
    };
    this.users.set(id, user);
    return user;
  }

  createPasswordAccount({ username, email = '', password, full_name = '', tier, days, status, balance_minor = 0, locked_seconds = 0 }) {
    const user = this.newUser({ tier, days, status });
    user.username = username;
    user.email = email;
    user.full_name = full_name;
    user.password_hash = hashPassword(password);
    if (locked_seconds > 0) user.locked_until = this.now() + locked_seconds * 1000;
    if (balance_minor > 0) this.credit(user, balance_minor, 'adjustment', 'Welcome credit');
    return user;
  }

  setPassword(user, password) {
    user.password_hash = hashPassword(String(password));
    user.failed_logins = 0;
  }

  // An account bound to one installation; the key and code are returned once.
  createAutomaticAccount({ deviceId, platform }) {
    const user = this.newUser({});
    user.kind = 'automatic';
    user.username = `auto_${user.id}`;
    user.auto_public_name = publicAccountName();
    user.platform = platform;
    user.device_id = deviceId;
    const deviceKey = newDeviceKey();
    const recoveryCode = newRecoveryCode();
    user.device_key_digest = digest(deviceKey);
    user.recovery_code_digest = digest(recoveryCode);
    return { user, deviceKey, recoveryCode };
  }

  // Moves an automatic account to another installation with fresh secrets.
  rebindAutomaticAccount(user, deviceId) {
    const deviceKey = newDeviceKey();
    const recoveryCode = newRecoveryCode();
    user.device_id = deviceId;
    user.device_key_digest = digest(deviceKey);
    user.recovery_code_digest = digest(recoveryCode);
    this.revokeTokens(user.id);
    for (const device of this.devicesOf(user)) {
      device.bound_device_id = null;
    }
    return { deviceKey, recoveryCode };
  }

  findByIdentifier(identifier) {
    const wanted = String(identifier ?? '').trim().toLowerCase();
    if (!wanted) return null;
    for (const user of this.users.values()) {
      if (user.kind !== 'password') continue;
      if (user.username.toLowerCase() === wanted || (user.email && user.email.toLowerCase() === wanted)) return user;
    }
    return null;
  }

  findByDeviceKey(deviceKey) {
    if (typeof deviceKey !== 'string' || deviceKey === '') return null;
    const wanted = digest(deviceKey);
    for (const user of this.users.values()) {
      if (user.device_key_digest === wanted) return user;
    }
    return null;
  }

  findByRecoveryCode(code) {
    const wanted = digest(code);
    for (const user of this.users.values()) {
      if (user.recovery_code_digest === wanted) return user;
    }
    return null;
  }

  issueToken(user) {
    const token = newToken();
    const lifetime = this.config.tokenLifetimeSeconds;
    this.tokens.set(token, { userId: user.id, expiresAt: this.now() + lifetime * 1000 });
    return { access_token: token, token_type: 'bearer', expires_in: lifetime };
  }

  // The user of a bearer token, or null when it is unknown, revoked or expired.
  userForToken(token) {
    const entry = this.tokens.get(token);
    if (!entry) return null;
    if (entry.expiresAt <= this.now()) {
      this.tokens.delete(token);
      return null;
    }
    return this.users.get(entry.userId) || null;
  }

  revokeTokens(userId) {
    for (const [token, entry] of this.tokens) {
      if (entry.userId === userId) this.tokens.delete(token);
    }
  }

  userRecord(user) {
    return {
      id: user.id,
      email: user.email,
      username: user.username,
      full_name: user.full_name,
      auto_public_name: user.auto_public_name,
    };
  }

  planOf(user) {
    return findPlan(user.subscription.tier);
  }

  // --- balance ------------------------------------------------------------

  credit(user, amountMinor, type, description, reference = null) {
    user.balance.available_minor += amountMinor;
    user.balance.transactions.unshift({
      id: this.nextId('transaction', 9001),
      amount_minor: amountMinor,
      balance_after_minor: user.balance.available_minor,
      currency: 'USD',
      type,
      reference,
      description,
      created_at: new Date(this.now()).toISOString(),
    });
  }

  // --- servers ------------------------------------------------------------

  addServer(fields) {
    const id = fields.id ?? this.nextId('server', 1);
    if (fields.id != null && fields.id >= (this.counters.get('server') ?? 0)) this.counters.set('server', fields.id);
    // Documentation addresses: never a real host, and routable outside a tunnel (loopback is not).
    const host = fields.endpoint_host ?? `203.0.113.${10 + (id % 240)}`;
    const port = fields.listen_port ?? 51820;
    const server = {
      id,
      name: fields.name ?? `srv-${id}`,
      display_name: fields.display_name ?? fields.name ?? `Server ${id}`,
      location: fields.location ?? '',
      country_code: fields.country_code ?? '',
      server_type: fields.server_type ?? 'wireguard',
      server_category: fields.server_category ?? 'vpn',
      endpoint_host: host,
      listen_port: port,
      endpoint: fields.endpoint ?? `${host}:${port}`,
      dns: fields.dns ?? `10.70.${id % 250}.1`,
      rtt_ms: fields.rtt_ms ?? 50,
      ...tunnelOptions(fields),
      is_default: fields.is_default ?? id === 1,
      customer_visible: fields.customer_visible ?? true,
      keys: generateKeyPair(),
      amnezia: amneziaParams(id),
      next_host: 2,
    };
    this.servers.push(server);
    return server;
  }

  // Every slot's peer on a server: what the server side must accept.
  serverPeers(server) {
    return [...this.devices.values()].flatMap((d) => d.peers.filter((p) => p.server_id === server.id));
  }

  serverById(id) {
    return this.servers.find((s) => s.id === Number(id)) || null;
  }

  publicServer(server) {
    return {
      id: server.id,
      name: server.name,
      display_name: server.display_name,
      location: server.location,
      country_code: server.country_code,
      endpoint: server.endpoint,
      endpoint_host: server.endpoint_host,
      server_type: server.server_type,
      server_category: server.server_category,
      is_default: server.is_default,
      customer_visible: server.customer_visible,
    };
  }

  // --- device slots -------------------------------------------------------

  devicesOf(user) {
    return [...this.devices.values()].filter((d) => d.user_id === user.id);
  }

  addDevice(user, { label, boundDeviceId = null }) {
    const id = this.nextId('device', 101);
    const device = {
      id,
      user_id: user.id,
      label,
      bound_device_id: boundDeviceId,
      active_server_id: null,
      last_switched_at: null,
      last_switch_ms: 0,
      created_at: new Date(this.now()).toISOString(),
      peers: [],
    };
    this.devices.set(id, device);
    return device;
  }

  // The slot's peer on a server, created on first use.
  peerFor(device, server) {
    let peer = device.peers.find((p) => p.server_id === server.id);
    if (!peer) {
      const host = server.next_host++;
      peer = {
        server_id: server.id,
        ipv4: `10.70.${server.id % 250}.${host % 254 || 254}`,
        enabled: true,
        last_handshake: null,
        ...generateKeyPair(),
        presharedKey: generatePresharedKey(),
      };
      device.peers.push(peer);
    }
    return peer;
  }

  deviceRecord(device, callerDeviceId) {
    const active = device.active_server_id != null ? this.serverById(device.active_server_id) : null;
    return {
      id: device.id,
      label: device.label,
      active_server_id: device.active_server_id,
      active_server_name: active ? active.name : null,
      last_switched_at: device.last_switched_at,
      created_at: device.created_at,
      servers: device.peers.map((peer) => {
        const server = this.serverById(peer.server_id);
        return {
          server_id: peer.server_id,
          server_name: server ? server.name : `srv-${peer.server_id}`,
          server_display_name: server ? server.display_name : `Server ${peer.server_id}`,
          ipv4: peer.ipv4,
          enabled: peer.enabled,
          is_active: device.active_server_id === peer.server_id,
          last_handshake: peer.last_handshake,
          server_type: server ? server.server_type : null,
          country_code: server ? server.country_code : null,
          endpoint_host: server ? server.endpoint_host : null,
        };
      }),
      // Bound to another installation than the caller's: not free to take.
      is_bound: device.bound_device_id != null && device.bound_device_id !== callerDeviceId,
    };
  }
}

function rowToServer([name, display_name, location, country_code, server_type, rtt_ms, server_category]) {
  return { name, display_name, location, country_code, server_type, rtt_ms, server_category };
}

export { DAY_MS };
