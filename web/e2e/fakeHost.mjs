// A stand-in for the desktop program, living in the test process so its state survives page
// reloads. Pages reach it through a binding that the init script wraps as window.__TESSALINE__.

export const NOT_MANAGED =
  'state not managed for field `tunneld` on command `%s`. You must call `.manage()` before using this command';

// Same shape as the bridge the desktop program injects: invoke(cmd, argsJson) resolving with
// the result as JSON text or rejecting with a CommandError object or a plain string;
// listen(event, handler(payloadJson)) resolving to an id; unlisten(id).
const INIT_SCRIPT = `(() => {
  const listeners = new Map();
  function invoke(command, argsJson) {
    const args = argsJson === undefined || argsJson === null ? '{}' : String(argsJson);
    return window.__tessalineHostCall(String(command), args).then((reply) =>
      reply.ok ? reply.value : Promise.reject(reply.error));
  }
  async function listen(event, handler) {
    const name = String(event);
    const id = JSON.parse(await invoke('plugin:event|listen', JSON.stringify({ event: name })));
    listeners.set(id, { event: name, handler });
    return id;
  }
  function unlisten(id) {
    const entry = listeners.get(id);
    if (!entry) return;
    listeners.delete(id);
    invoke('plugin:event|unlisten', JSON.stringify({ event: entry.event, eventId: id })).catch(() => {});
  }
  function deliver(event, payloadJson) {
    let count = 0;
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      count++;
      try { entry.handler(payloadJson); } catch (error) { console.error(error); }
    }
    return count;
  }
  Object.defineProperty(window, '__TESSALINE__', {
    value: Object.freeze({ invoke, listen, unlisten, _event: deliver }),
  });
})();`;

function commandError(code, message) {
  return message === undefined ? { code } : { code, data: { message } };
}

export class FakeHost {
  constructor({
    installId = '3f2b8c1e-5a6d-4e7f-9a0b-1c2d3e4f07d4',
    version = '0.2.45',
    autostart = false,
    store = {},
    tunnelDelayMs = 150,
  } = {}) {
    this.installId = installId;
    this.version = version;
    this.autostart = autostart;
    this.store = new Map(Object.entries(store));
    this.tunnelDelayMs = tunnelDelayMs;
    this.tunnelOutcome = 'connected';
    this.tunnelNotManaged = false;
    // the tunnel service is down: its commands fail as the desktop reports it
    this.serviceDown = false;
    // a slow tunnel service: its status answers after this long, or fails then with this text
    // (as the desktop's call limit ends it)
    this.statusDelayMs = 0;
    this.statusFailure = null;
    // when set, a status answers no sooner than this settles (besides `statusDelayMs`)
    this.statusGate = null;
    // A slow teardown: "disconnected" comes this long after `tunnel_disconnect` (null: after
    // `tunnelDelayMs`), and the command answers after `disconnectAnswerMs`. An install sent
    // meanwhile waits for the teardown to end, as the service takes one command at a time.
    this.teardownMs = null;
    this.disconnectAnswerMs = 0;
    this.teardown = null;
    // A start: "connecting" from the install on, its outcome `tunnelDelayMs` later, unless a
    // disconnect or another install came first (the service stops the start's supervisor then).
    this.start = null;
    // When set, an install reaches the service only once this settles (the desktop passes it on late).
    this.installGate = null;
    this.storageFailure = null;
    this.maximized = false;
    this.calls = [];
    this.listened = [];
    this.pages = new Set();
    this.snapshot = { state: 'disconnected', active: null, since_unix: null, last_handshake_unix: null };
    this.timers = new Set();
  }

  // Puts the bridge into every page of the context, before the app's scripts run.
  async attach(context) {
    await context.exposeBinding('__tessalineHostCall', async ({ page }, command, argsJson) => {
      this.pages.add(page);
      return this.call(command, JSON.parse(argsJson || '{}'));
    });
    await context.addInitScript(INIT_SCRIPT);
  }

  async call(command, args) {
    this.calls.push({ command, args });
    try {
      const value = await this.run(command, args);
      return { ok: true, value: JSON.stringify(value ?? null) };
    } catch (error) {
      return { ok: false, error };
    }
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  storageCheck() {
    if (this.storageFailure) throw commandError('storage', this.storageFailure);
  }

  requireString(command, args, key) {
    if (typeof args[key] !== 'string') {
      throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    }
  }

  run(command, args) {
    switch (command) {
      case 'secure_get':
        this.requireString(command, args, 'key');
        this.storageCheck();
        return this.store.has(args.key) ? this.store.get(args.key) : null;
      case 'secure_set':
        this.requireString(command, args, 'key');
        this.requireString(command, args, 'value');
        this.storageCheck();
        this.store.set(args.key, args.value);
        return null;
      case 'secure_remove':
        this.requireString(command, args, 'key');
        this.storageCheck();
        this.store.delete(args.key);
        return null;
      case 'install_id':
        return this.installId;
      case 'app_version':
        return this.version;
      case 'autostart_enabled':
        return this.autostart;
      case 'set_autostart':
        this.autostart = args.enabled === true;
        return null;
      case 'tunnel_install_config':
        return this.tunnelConnect(command, args);
      case 'tunnel_disconnect':
        if (this.serviceDown) throw commandError('internal', 'The tunnel service is not running.');
        return this.tunnelDisconnect(command);
      case 'tunnel_status':
        if (this.tunnelNotManaged) throw NOT_MANAGED.replace('%s', command);
        if (this.serviceDown) throw commandError('internal', 'The tunnel service is not running.');
        if (this.statusFailure) {
          const failure = commandError('internal', this.statusFailure);
          return new Promise((resolve, reject) => setTimeout(() => reject(failure), this.statusDelayMs));
        }
        if (this.statusDelayMs || this.statusGate) {
          const waited = new Promise((resolve) => setTimeout(resolve, this.statusDelayMs));
          return Promise.all([waited, this.statusGate]).then(() => this.snapshot);
        }
        return this.snapshot;
      case 'plugin:window|is_maximized':
        return this.maximized;
      case 'plugin:window|maximize':
        this.maximized = true;
        return null;
      case 'plugin:window|unmaximize':
        this.maximized = false;
        return null;
      case 'plugin:event|listen':
        this.requireString(command, args, 'event');
        this.listened.push(args.event);
        return this.listened.length;
      case 'plugin:event|unlisten':
        return null;
      case 'plugin:window|internal_toggle_maximize':
        this.maximized = !this.maximized;
        return null;
      case 'plugin:window|minimize':
      case 'plugin:window|hide':
      case 'plugin:window|start_dragging':
        return null;
      case 'plugin:shell|open':
        this.requireString(command, args, 'path');
        return null;
      default:
        throw `command ${command} not found`;
    }
  }

  setTunnel(state, active) {
    const now = Math.floor(Date.now() / 1000);
    const idle = state === 'disconnected';
    this.snapshot = {
      state,
      active: idle ? null : active,
      since_unix: idle ? null : now,
      last_handshake_unix: state === 'connected' ? now : null,
    };
    void this.emit('tunnel:state', this.snapshot);
  }

  later(fn) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      fn();
    }, this.tunnelDelayMs);
    this.timers.add(timer);
  }

  tunnelConnect(command, args) {
    if (this.tunnelNotManaged) throw NOT_MANAGED.replace('%s', command);
    this.requireString(command, args, 'wgQuick');
    this.requireString(command, args, 'flavor');
    if (this.installGate) {
      const gate = this.installGate;
      this.installGate = null;
      return gate.then(() => this.tunnelConnect(command, args));
    }
    if (this.teardown) return this.teardown.then(() => this.tunnelConnect(command, args));
    const name = (args.name ?? 'tunnel').toLowerCase().replace(/[^a-z0-9-]/g, '').slice(0, 15) || 'tunnel';
    this.stopStart();
    this.setTunnel('connecting', name);
    const start = setTimeout(() => {
      this.timers.delete(start);
      if (this.start === start) this.start = null;
      this.setTunnel(this.tunnelOutcome, name);
    }, this.tunnelDelayMs);
    this.timers.add(start);
    this.start = start;
    return null;
  }

  stopStart() {
    if (this.start === null) return;
    clearTimeout(this.start);
    this.timers.delete(this.start);
    this.start = null;
  }

  tunnelDisconnect(command) {
    if (this.tunnelNotManaged) throw NOT_MANAGED.replace('%s', command);
    this.stopStart();
    this.setTunnel('disconnecting', this.snapshot.active);
    if (this.teardownMs === null && !this.disconnectAnswerMs) {
      this.later(() => this.setTunnel('disconnected', null));
      return null;
    }
    const teardown = new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        if (this.teardown === teardown) this.teardown = null;
        this.setTunnel('disconnected', null);
        resolve();
      }, this.teardownMs ?? this.tunnelDelayMs);
      this.timers.add(timer);
    });
    this.teardown = teardown;
    if (!this.disconnectAnswerMs) return null;
    return new Promise((resolve) => setTimeout(() => resolve(null), this.disconnectAnswerMs));
  }

  // Raises one of the desktop's events in every page that has talked to the host.
  async emit(event, payload = null) {
    const json = JSON.stringify(payload);
    let delivered = 0;
    for (const page of this.pages) {
      if (page.isClosed()) continue;
      delivered += await page
        .evaluate(([e, p]) => (window.__TESSALINE__ ? window.__TESSALINE__._event(e, p) : 0), [event, json])
        .catch(() => 0);
    }
    return delivered;
  }

  stop() {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }
}
