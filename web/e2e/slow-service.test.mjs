// A slow tunnel service during the start, a sign-out and a teardown: Home never names a state it
// does not know, the user's act is never undone by the start, and nothing of an account being
// left connects. The walks wait on what the page and the stand-in host do, not on set times.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, pauseNow, until } from './harness.mjs';

const ACCOUNT = '/client-portal';
const LEGACY = { 'zvk.autoLegacyAccount': '1' };
const statusText = (page) => page.getByTestId('status-text').textContent();
const regionText = (page) => page.locator('.region-country').textContent();
const savedServer = (host) => JSON.parse(host.store.get('zvk.activeSession') ?? '{}').region?.serverId;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Notes every status Home and the title bar show, from the first moment of each page.
class WatchedHost extends FakeHost {
  async attach(context) {
    await super.attach(context);
    await context.addInitScript(() => {
      window.__shown = [];
      const note = () => {
        const home = document.querySelector('[data-testid=status-text]')?.textContent ?? null;
        const title = document.querySelector('.title .status')?.textContent ?? null;
        const last = window.__shown.at(-1);
        if (!last || last.home !== home || last.title !== title) window.__shown.push({ home, title });
      };
      new MutationObserver(note).observe(document, { childList: true, subtree: true, characterData: true });
    });
  }
}

const shown = (page) => page.evaluate(() => window.__shown);
const shownSince = async (page, mark) => (await shown(page)).slice(mark);

// Holds the page's GET requests of `path` until `release()`; `onHeld` runs as each is held.
async function holdReads(page, path, onHeld = async () => {}) {
  const held = [];
  let released = false;
  await page.route(
    (url) => url.pathname === `${ACCOUNT}${path}`,
    async (route) => {
      if (released || route.request().method() !== 'GET') return route.continue();
      held.push(route);
      await onHeld();
    },
  );
  return {
    count: () => held.length,
    release: async () => {
      released = true;
      for (const route of held.splice(0)) await route.continue().catch(() => {});
    },
  };
}

async function pickRegion(page, key) {
  await page.getByTestId('region-pill').click();
  await page.getByRole('dialog', { name: 'Choose your server' }).locator(`.picker-item[data-key="${key}"]`).click();
}

describe('a sign-out during the start, with the service slow to take the tunnel down', () => {
  const env = environmentForSuite();

  async function signIn(page) {
    await page.getByLabel('Email or Username').fill('demo');
    await page.getByLabel('Password', { exact: true }).fill('demo-password-1');
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await page.locator('.home').waitFor();
    await until(async () => (await regionText(page)) !== 'Select region', { what: 'the regions listed' });
  }

  async function pressSignOut(page) {
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
  }

  for (const answerMs of [1500, 6000, 10_000]) {
    it(`tunnel_disconnect answered after ${answerMs / 1000} s: no connect at launch, nothing asked or kept for the account left`, async () => {
      const host = new WatchedHost({ store: LEGACY });
      const { page, errors } = await env.openApp(host);
      await signIn(page);
      host.store.set('zvk.settings', JSON.stringify({ autoConnect: true }));
      host.store.delete('zvk.regions.v2');
      const listing = await holdReads(page, '/servers');
      await page.reload();
      await page.locator('.home').waitFor();
      await until(() => listing.count() > 0, { what: 'the start asking for the regions' });
      host.teardownMs = answerMs;
      host.disconnectAnswerMs = answerMs;
      // counted as the page sends them: a read sent before the press may reach the panel after it
      const sent = [];
      page.on('request', (request) => sent.push(new URL(request.url()).pathname));
      await pressSignOut(page);
      const pressedAt = { sent: sent.length, shown: (await shown(page)).length, calls: host.calls.length };
      // the region list answers while the service still takes the tunnel down
      await listing.release();
      await page.getByText('Sign in to your secured network').waitFor({ timeout: answerMs + 15_000 });
      // on a page that goes on with the start, its connect would have begun by now
      await pause(2500);
      const after = sent.slice(pressedAt.sent).filter((path) => path.startsWith(ACCOUNT) && !path.startsWith(`${ACCOUNT}/servers`));
      assert.deepEqual(after, [], 'nothing asked for the account left');
      const states = await shownSince(page, pressedAt.shown);
      assert.ok(!states.some((s) => s.home === 'Connecting…' || s.title === 'Connecting…'), `a connect showed: ${JSON.stringify(states)}`);
      assert.ok(!states.some((s) => s.title?.startsWith('Connected')), `a tunnel showed: ${JSON.stringify(states)}`);
      const commands = host.calls.slice(pressedAt.calls).map((c) => c.command);
      assert.ok(!commands.includes('tunnel_install_config'), `commands after the press: ${commands.join(', ')}`);
      assert.equal(host.store.has('zvk.regions.v2'), false, "the account's listing is not kept");
      assert.equal(host.snapshot.state, 'disconnected');
      assert.deepEqual(errors, []);
    });
  }

  for (const answerMs of [1500, 6000, 10_000]) {
    it(`Sign out pressed while the connect at launch waits for its plan read (${answerMs / 1000} s answer): the connect goes no further`, async () => {
      const host = new WatchedHost({ store: LEGACY });
      const { page, errors } = await env.openApp(host, { clock: true });
      await signIn(page);
      host.store.set('zvk.settings', JSON.stringify({ autoConnect: true }));
      // The connect's plan read is held, and the page's clock paused from then until the read is
      // let go: its limit, which would let the connect go on with the cached plan, cannot pass
      // while the walk presses Sign out, however long a busy machine takes over that.
      let paused = false;
      const planRead = await holdReads(page, '/subscription', async () => {
        if (!paused && (await statusText(page)) === 'Connecting…') paused = (await pauseNow(page)) > 0;
      });
      const sent = [];
      page.on('request', (request) => sent.push(`${request.method()} ${new URL(request.url()).pathname}`));
      await page.reload();
      await page.locator('.home').waitFor();
      await until(async () => (await statusText(page)) === 'Connecting…', { what: 'the connect at launch', timeoutMs: 40_000 });
      await until(() => paused, { what: "the connect's plan read held" });
      assert.deepEqual(sent.filter((line) => line.includes(ACCOUNT) && !line.startsWith('GET ')), [], 'the connect waits for its plan read');
      sent.length = 0;
      host.teardownMs = answerMs;
      host.disconnectAnswerMs = answerMs;
      const calls = host.calls.length;
      await pressSignOut(page);
      await planRead.release();
      await page.clock.resume();
      await page.getByText('Sign in to your secured network').waitFor({ timeout: answerMs + 20_000 });
      await pause(2500);
      const after = sent.filter((line) => line.includes(ACCOUNT) && !line.startsWith('GET '));
      assert.deepEqual(after, [], 'no slot, switch or configuration asked for the account left');
      assert.ok(!sent.some((line) => line.includes('/config/')), `asked: ${sent.join(', ')}`);
      const commands = host.calls.slice(calls).map((c) => c.command);
      assert.ok(!commands.includes('tunnel_install_config'), `commands after the press: ${commands.join(', ')}`);
      assert.equal(host.snapshot.state, 'disconnected');
      assert.deepEqual(errors, []);
    });
  }

  it('a tunnel of the account left that comes up after the sign-out is taken down', async () => {
    const host = new WatchedHost({ store: LEGACY });
    const { page, errors } = await env.openApp(host);
    await signIn(page);
    // the desktop passes the install on only after the sign-out's teardown has ended, and the
    // service then brings the tunnel up slowly
    host.tunnelDelayMs = 5000;
    host.teardownMs = 500;
    let passOn;
    host.installGate = new Promise((resolve) => (passOn = resolve));
    await page.getByTestId('connect-toggle').click();
    await until(() => host.callsOf('tunnel_install_config').length === 1, { what: 'the install' });
    await pressSignOut(page);
    await page.getByText('Sign in to your secured network').waitFor();
    await until(() => host.snapshot.state === 'disconnected', { what: 'the teardown ended' });
    passOn();
    // the late "connected" of the install comes after the teardown
    await until(() => host.snapshot.state === 'connected' || host.callsOf('tunnel_disconnect').length > 1, {
      what: 'the tunnel up',
      timeoutMs: 15_000,
    });
    await until(() => host.snapshot.state === 'disconnected' && host.callsOf('tunnel_disconnect').length >= 2, {
      what: 'the tunnel taken down again',
      timeoutMs: 15_000,
    });
    await until(async () => (await page.locator('.title .status').textContent()) === 'Offline', { what: 'the title bar offline' });
    assert.equal(host.store.has('zvk.activeSession'), false, 'nothing of the tunnel is kept');
    assert.deepEqual(errors, []);
  });
});

describe('Home with a slow tunnel service', () => {
  const env = environmentForSuite();

  // A first start connected to the Netherlands (Germany is the lowest ping).
  async function connectedToNetherlands() {
    const host = new WatchedHost();
    const app = await env.openApp(host);
    const { page } = app;
    await page.locator('.home').waitFor();
    await until(async () => (await regionText(page)) === 'Germany', { what: 'the regions listed' });
    await pickRegion(page, 'AMSTERDA-2');
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
    await until(() => savedServer(host) === 2, { what: 'the session saved' });
    return { ...app, host };
  }

  for (const teardownMs of [6000, 10_000]) {
    it(`Connect pressed while the service takes the last tunnel down (${teardownMs / 1000} s): "Connecting…" and its own ending`, async () => {
      const { page, host, errors } = await connectedToNetherlands();
      host.teardownMs = teardownMs;
      await page.getByTestId('connect-toggle').click();
      // the page's own fallback shows the tunnel down while the service still takes it down
      await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected shown' });
      assert.equal(host.snapshot.state, 'disconnecting');
      const mark = (await shown(page)).length;
      await page.getByTestId('connect-toggle').click();
      await until(() => host.snapshot.state === 'connected', { what: 'the tunnel up', timeoutMs: teardownMs + 15_000 });
      await until(async () => (await statusText(page)) === 'Connected', { what: 'connected shown' });
      const states = (await shownSince(page, mark)).map((s) => s.home);
      assert.equal(states[0], 'Connecting…', `shown: ${JSON.stringify(states)}`);
      assert.ok(!states.includes('Disconnected'), `shown: ${JSON.stringify(states)}`);
      assert.equal(host.callsOf('tunnel_install_config').length, 2);
      assert.equal(savedServer(host), 2);
      assert.deepEqual(errors, []);
    });
  }

  // What the user presses while the restart's status read is still unanswered.
  const presses = {
    'the switch': (page) => page.getByTestId('connect-toggle').click(),
    'the shortcut': (page, host) => host.emit('hotkey-toggle-connect'),
  };
  // A press made during "Checking…" waits for the status however long it takes (12 s: longer
  // than any fixed wait of the page would be), and then acts on it.
  for (const [name, press] of Object.entries(presses)) {
    for (const statusMs of [6000, 12_000]) {
      it(`a restart while connected with the status slow (${statusMs / 1000} s): "Checking…", never "Disconnected"; ${name} then disconnects`, async () => {
        const { page, host, errors } = await connectedToNetherlands();
        const installs = host.callsOf('tunnel_install_config').length;
        host.statusDelayMs = statusMs;
        // and no sooner than the press, however long a busy machine takes to get there
        let pressed;
        host.statusGate = new Promise((resolve) => (pressed = resolve));
        await page.reload();
        await page.locator('.home').waitFor();
        await until(async () => (await regionText(page)) !== 'Select region', { what: 'the regions listed' });
        assert.equal(await statusText(page), 'Checking…');
        assert.equal(await page.locator('.title .status').textContent(), 'Checking…');
        await press(page, host);
        pressed();
        await until(() => host.snapshot.state === 'disconnected', { what: 'the tunnel down', timeoutMs: statusMs + 20_000 });
        await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected shown' });
        const states = (await shown(page)).map((s) => s.home).filter((s) => s !== null);
        const before = states.slice(0, states.indexOf('Connected') < 0 ? states.length : states.indexOf('Connected'));
        assert.ok(!before.includes('Disconnected') && !before.includes('Connecting…'), `shown: ${JSON.stringify(states)}`);
        const titles = (await shown(page)).map((s) => s.title);
        assert.ok(!titles.slice(0, titles.findIndex((t) => t?.startsWith('Connected'))).includes('Offline'), `title: ${JSON.stringify(titles)}`);
        assert.equal(host.callsOf('tunnel_install_config').length, installs, 'no connect to another region');
        assert.equal(host.store.has('zvk.activeSession'), false);
        assert.deepEqual(errors, []);
      });
    }

    it(`a restart while connected with the status read failing at its limit: ${name} is not carried out on a guess; once the service answers it disconnects`, async () => {
      const { page, host, errors } = await connectedToNetherlands();
      const installs = host.callsOf('tunnel_install_config').length;
      host.statusDelayMs = 3000;
      host.statusFailure = 'tunneld response timed out';
      await page.reload();
      await page.locator('.home').waitFor();
      await until(async () => (await statusText(page)) === 'Status unknown', { what: 'the failed read told', timeoutMs: 15_000 });
      assert.equal(await page.getByTestId('sub-text').textContent(), 'The tunnel service is not answering. Try again.');
      assert.equal(await page.locator('.title .status').textContent(), 'Status unknown');
      const reads = host.callsOf('tunnel_status').length;
      await press(page, host);
      // the press asks again, and shows it waits
      await until(() => host.callsOf('tunnel_status').length > reads, { what: 'the status asked again' });
      await until(async () => (await statusText(page)) === 'Checking…', { what: 'the press waiting' });
      await until(async () => (await statusText(page)) === 'Status unknown', { what: 'the second read failed', timeoutMs: 15_000 });
      assert.equal(host.callsOf('tunnel_install_config').length, installs, 'no connect on a guess');
      assert.equal(host.callsOf('tunnel_disconnect').length, 0, 'no disconnect on a guess');
      assert.equal(host.snapshot.state, 'connected');
      // the service answers again: the next press acts on its status
      host.statusFailure = null;
      await press(page, host);
      await until(() => host.snapshot.state === 'disconnected', { what: 'the tunnel down', timeoutMs: 20_000 });
      await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected shown' });
      assert.equal(host.callsOf('tunnel_install_config').length, installs, 'no connect to another region');
      assert.deepEqual(errors, []);
    });
  }

  it('auto-connect on launch: a Disconnect pressed during the start is not undone when the region list arrives', async () => {
    const { page, host, errors } = await connectedToNetherlands();
    const installs = host.callsOf('tunnel_install_config').length;
    host.store.set('zvk.settings', JSON.stringify({ autoConnect: true }));
    const listing = await holdReads(page, '/servers');
    await page.reload();
    await page.locator('.home').waitFor();
    await until(async () => (await statusText(page)) === 'Connected', { what: 'the running tunnel shown' });
    await until(() => listing.count() > 0, { what: 'the start asking for the regions' });
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected' });
    const mark = (await shown(page)).length;
    const listed = page.waitForResponse((response) => new URL(response.url()).pathname === `${ACCOUNT}/servers`);
    await listing.release();
    await listed;
    // a connect at launch follows the list's probes and one status read
    await pause(3000);
    const states = (await shownSince(page, mark)).map((s) => s.home);
    assert.ok(!states.includes('Connecting…'), `shown: ${JSON.stringify(states)}`);
    assert.equal(host.callsOf('tunnel_install_config').length, installs, 'no connect at launch after the Disconnect');
    assert.equal(host.snapshot.state, 'disconnected');
    assert.equal(await statusText(page), 'Disconnected');
    assert.deepEqual(errors, []);
  });
});

// The service brings a tunnel up slowly ("connecting" for 6 s); the user disconnects meanwhile
// with the shortcut or the tray. The service stops the start at the disconnect, as the real one
// does; in the second case its status answers take a moment, so a poll sent just before the
// press answers "connecting" after it.
// A status answered late, with the state the service had when asked.
class LateStatusHost extends WatchedHost {
  run(command, args) {
    if (command !== 'tunnel_status' || !this.statusDelayMs) return super.run(command, args);
    const asked = this.snapshot;
    return new Promise((resolve) => setTimeout(() => resolve(asked), this.statusDelayMs));
  }
}

describe('a disconnect during a slow tunnel start', () => {
  const env = environmentForSuite();
  const START_MS = 6000;
  const presses = {
    'the shortcut': (host) => host.emit('hotkey-toggle-connect'),
    "the tray's Disconnect": (host) => host.emit('tray-disconnect'),
  };
  for (const [name, press] of Object.entries(presses)) {
    for (const pressAt of ['while the service reports "connecting"', 'just after a status poll was sent']) {
      it(`${name} ${pressAt}: "Disconnecting…", then "Disconnected" for good, and nothing connects again`, async () => {
        const host = new LateStatusHost();
        const { page, errors } = await env.openApp(host);
        await page.locator('.home').waitFor();
        await until(async () => (await regionText(page)) !== 'Select region', { what: 'the regions listed' });
        host.tunnelDelayMs = START_MS;
        host.teardownMs = 1000;
        await page.getByTestId('connect-toggle').click();
        await until(() => host.callsOf('tunnel_install_config').length === 1, { what: 'the install' });
        const startedAt = Date.now();
        await until(async () => (await statusText(page)) === 'Connecting…' && host.snapshot.state === 'connecting', { what: 'the start under way' });
        if (pressAt.includes('poll')) {
          // the page polls the status every 3 s while it connects: the answer to one comes after the press
          const reads = host.callsOf('tunnel_status').length;
          host.statusDelayMs = 1500;
          await until(() => host.callsOf('tunnel_status').length > reads, { what: 'a status poll sent', timeoutMs: 10_000 });
        }
        assert.equal(host.snapshot.state, 'connecting', 'pressed while the start runs');
        const mark = (await shown(page)).length;
        assert.ok((await press(host)) > 0, 'the press reaches the page');
        await until(() => host.callsOf('tunnel_disconnect').length === 1, { what: 'the disconnect sent' });
        await until(() => host.snapshot.state === 'disconnected', { what: 'the tunnel down' });
        // past the start's own end and two more polls: nothing brings it back
        await pause(Math.max(0, startedAt + START_MS + 6500 - Date.now()));
        const states = (await shownSince(page, mark)).map((s) => s.home);
        assert.equal(states[0], 'Disconnecting…', `shown: ${JSON.stringify(states)}`);
        assert.equal(states.at(-1), 'Disconnected', `shown: ${JSON.stringify(states)}`);
        assert.ok(!states.includes('Connecting…') && !states.includes('Connected'), `shown: ${JSON.stringify(states)}`);
        const titles = (await shownSince(page, mark)).map((s) => s.title);
        assert.ok(!titles.some((t) => t?.startsWith('Connected') || t === 'Connecting…'), `title: ${JSON.stringify(titles)}`);
        assert.equal(await statusText(page), 'Disconnected');
        assert.equal(host.snapshot.state, 'disconnected');
        assert.equal(host.callsOf('tunnel_install_config').length, 1, 'nothing connects again');
        assert.equal(host.callsOf('tunnel_disconnect').length, 1);
        assert.equal(host.store.has('zvk.activeSession'), false);
        assert.deepEqual(errors, []);
      });
    }
  }
});
