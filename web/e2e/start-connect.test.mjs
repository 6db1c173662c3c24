// A connect pressed while the start still waits on a stalled panel read, and a restart while the
// tunnel runs: the start's own reads never undo what the user did, nor name another region.
// The page runs on a clock the walk moves, so long limits pass at once.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, pauseNow, until } from './harness.mjs';

const ACCOUNT = '/client-portal';
const SILENT = 'The panel is not answering. Try again in a moment.';
const statusText = (page) => page.getByTestId('status-text').textContent();
const subText = (page) => page.getByTestId('sub-text').textContent();
const regionText = (page) => page.locator('.region-country').textContent();

// The desktop program's stand-in, with the page's clock under the walk's hand from its first script.
// The page notes the time it asks the panel for the server list.
class ClockHost extends FakeHost {
  async attach(context) {
    await super.attach(context);
    await context.clock.install();
    await context.addInitScript((path) => {
      window.__listingsAsked = [];
      const send = window.fetch;
      window.fetch = function (input, ...rest) {
        const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url, location.href);
        if (url.pathname === path) window.__listingsAsked.push(Date.now());
        return send.call(this, input, ...rest);
      };
    }, `${ACCOUNT}/servers`);
  }
}

// Notes every status Home shows, with the page's time.
async function recordStatuses(page) {
  await page.evaluate(() => {
    window.__statuses = [];
    const note = () => {
      const status = document.querySelector('[data-testid=status-text]')?.textContent ?? '';
      const sub = document.querySelector('[data-testid=sub-text]')?.textContent ?? '';
      const last = window.__statuses.at(-1);
      if (!last || last.status !== status || last.sub !== sub) window.__statuses.push({ at: Date.now(), status, sub });
    };
    note();
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

const statuses = (page) => page.evaluate(() => window.__statuses);
const pageNow = (page) => page.evaluate(() => Date.now());

// Reads of `path` held in the browser until `stallMs` of page time have passed since each was
// sent, then passed on to the stand-in panel (null: held for good). `due(page)` lets the due ones go.
async function stallReads(page, path, stallMs) {
  const held = [];
  await page.route(
    (url) => url.pathname === `${ACCOUNT}${path}`,
    async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const sentAt = await pageNow(page).catch(() => 0);
      held.push({ route, sentAt });
    },
  );
  return async () => {
    if (stallMs === null) return;
    const now = await pageNow(page);
    for (const entry of held.splice(0)) {
      if (entry.sentAt + stallMs <= now) await entry.route.continue().catch(() => {});
      else held.push(entry);
    }
  };
}

// Moves the page's clock on by `ms` in steps, giving the page a moment of real time after each;
// while `held()` says so, the clock stays where it is and only real time passes.
async function advance(page, ms, due = async () => {}, held = async () => false) {
  for (let left = ms; left > 0; ) {
    if (await held()) {
      await due(page);
      await page.waitForTimeout(25);
      continue;
    }
    await page.clock.fastForward(Math.min(250, left));
    left -= 250;
    await due(page);
    await page.waitForTimeout(15);
  }
}

// The start's server listing is sent with the page's clock paused, and the clock stays where it
// is (real time runs on for the listing's travel, the probes and the service's status) until Home
// shows the connect at launch or `FROZEN_LIMIT_MS` of real time have passed: what the page does
// from the listing to that connect waits for no timer of its own.
const FROZEN_LIMIT_MS = 30_000;
async function freezeAtListing(page) {
  const frozen = { route: null, at: null, since: null, done: false };
  // the listing waits in the browser for the walk's next step, which pauses the clock itself: a
  // step already under way would otherwise move it on after the pause
  await page.route(
    (url) => url.pathname === `${ACCOUNT}/servers`,
    async (route) => {
      if (route.request().method() !== 'GET' || frozen.route !== null) return route.continue();
      frozen.route = route;
    },
  );
  frozen.held = async () => {
    if (frozen.route !== null && frozen.at === null) {
      frozen.since = Date.now();
      frozen.at = await pauseNow(page);
      await frozen.route.continue();
    }
    if (frozen.at === null || frozen.done) return false;
    const shown = await page.evaluate(() => (window.__statuses ?? []).some((s) => s.status === 'Connecting…'));
    frozen.done = shown || Date.now() - frozen.since > FROZEN_LIMIT_MS;
    return !frozen.done;
  };
  return frozen;
}

// Home of a start on the walk's clock (the page opened or reloaded already), with `due` run at
// each step. Gives `at()` (the page's time now), when Home came, and when the regions were listed.
async function startOnClock(page, due) {
  const seen = { homeAt: null, listedAt: null };
  const step = async () => {
    await due(page);
    if (seen.homeAt === null && (await page.locator('.home').count()) > 0) {
      seen.homeAt = await pageNow(page);
      await recordStatuses(page);
    }
    if (seen.homeAt !== null && seen.listedAt === null && (await regionText(page)) !== 'Select region') {
      seen.listedAt = await pageNow(page);
    }
  };
  await until(async () => {
    await advance(page, 250, step);
    return seen.homeAt !== null;
  }, { what: 'Home', timeoutMs: 20_000 });
  return { seen, step, until: async (pageTime, held) => {
    while ((await pageNow(page)) < pageTime) await advance(page, 250, step, held);
  } };
}

// The regions are asked for within the start's profile limit of Home (5 s), whatever the profile
// does, not after the panel's call limit (20 s), and listed. The page's clock runs on while the
// listing and its probes travel and while a busy machine holds the page's own work (up to 1.1 s
// more on two busy cores), so the bound lies between the two limits.
async function assertListedSoon(page, { homeAt, listedAt }) {
  assert.ok(listedAt !== null, 'regions never listed');
  // a list shown without asking the panel is the page's own work throughout
  const asked = (await page.evaluate(() => window.__listingsAsked)).filter((at) => at <= listedAt).at(-1) ?? listedAt;
  assert.ok(asked - homeAt <= 10_000, `regions asked for ${asked - homeAt} ms after Home (listed ${listedAt - homeAt} ms after)`);
}

// What Home showed from `since` on: it began with "Connecting…", never went back to
// "Disconnected", and ended with `ending` ([status, line]).
async function assertOwnEnding(page, since, ending) {
  const shown = (await statuses(page)).filter((s) => s.at >= since);
  const told = JSON.stringify(shown.map((s) => [s.at - since, s.status, s.sub]));
  assert.equal(shown[0]?.status, 'Connecting…', `the connect answered at once: ${told}`);
  assert.deepEqual(shown.filter((s) => s.status === 'Disconnected'), [], `Home went back to "Disconnected": ${told}`);
  assert.deepEqual([shown.at(-1).status, shown.at(-1).sub], ending, `the ending shown: ${told}`);
}

describe('a connect pressed while the start waits on a stalled read', () => {
  const env = environmentForSuite();

  // A new installation whose `path` reads stall `stallMs` (null: never answer); Connect pressed at
  // `connectAt` ms of page time after the page began (0: as soon as Home shows); `script`: a reply
  // of the stand-in panel besides.
  const walks = [
    { path: '/subscription', stallMs: null, connectAt: 20_000, ending: ['Not connected', SILENT] },
    { path: '/subscription', stallMs: 15_000, connectAt: 7_000, ending: ['Not connected', SILENT] },
    { path: '/devices', stallMs: null, connectAt: 10_000, ending: ['Not connected', SILENT] },
    // refused at once, long before the start's region step is over
    {
      path: '/devices',
      stallMs: null,
      connectAt: 0,
      script: { method: 'GET', path: `${ACCOUNT}/subscription`, status: 500, body: { detail: 'down' }, persistent: true },
      ending: ['Not connected', 'down'],
    },
  ];
  for (const { path, stallMs, connectAt, script, ending } of walks) {
    const stalled = stallMs === null ? 'for good' : `${stallMs / 1000} s`;
    const when = connectAt ? `at ${connectAt / 1000} s` : 'as Home shows';
    const besides = script ? ` (the plan read answered ${script.status})` : '';
    it(`${path} stalled ${stalled}, Connect ${when}${besides}: the connect's own ending shows, never "Disconnected"`, async () => {
      if (script) await env.panel.script(script);
      const { page, errors } = await env.openApp(new ClockHost());
      const startedAt = await pageNow(page);
      const start = await startOnClock(page, await stallReads(page, path, stallMs));
      await start.until(startedAt + connectAt);
      const clickedAt = await pageNow(page);
      await page.getByTestId('connect-toggle').click();
      await start.until(clickedAt + 40_000);
      await assertOwnEnding(page, clickedAt, ending);
      await assertListedSoon(page, start.seen);
      assert.deepEqual(errors, []);
    });
  }

  // The page's clock runs in real time between the walk's steps, and on a busy machine the
  // listing's travel, its probes and the storage calls take seconds of it: so the listing is
  // timed from Home to when the page asks for it, and from its answer to the connect the clock
  // is held still.
  it('no Connect pressed: the restart shows the tunnel down and connects at launch as soon as the regions are listed', async () => {
    const host = new ClockHost();
    const { page, errors } = await env.openApp(host);
    await page.locator('.home').waitFor();
    // the plan is known from this first start, and its listing is over
    await until(() => host.store.has('zvk.sub'), { what: 'the plan cached' });
    await until(async () => (await regionText(page)) !== 'Select region', { what: 'the first start\'s regions' });
    host.store.set('zvk.settings', JSON.stringify({ autoConnect: true }));
    // a tunnel of the run before, gone since
    host.store.set('zvk.activeSession', JSON.stringify({ region: { code: 'X', name: 'X', country: 'X', serverId: 1, serverType: 'wireguard', serverCategory: 'vpn', protocol: 'wg', ping: 1 }, connectedAt: 1 }));
    const due = await stallReads(page, '/subscription', null);
    const listing = await freezeAtListing(page);
    await page.reload();
    const start = await startOnClock(page, due);
    const { homeAt } = start.seen;
    assert.equal(await statusText(page), 'Disconnected');
    assert.equal(host.store.has('zvk.activeSession'), false, 'the tunnel of the run before is forgotten');
    await start.until(homeAt + 40_000, listing.held);
    const launched = (await statuses(page)).find((s) => s.status === 'Connecting…');
    assert.ok(listing.at !== null, 'the regions were never asked for');
    assert.ok(launched, 'no connect at launch');
    assert.equal(launched.at - listing.at, 0, `the connect at launch began ${launched.at - listing.at} ms of page time after the listing was sent`);
    // the plan read gets no answer: the plan cached decides
    await assertOwnEnding(page, launched.at, ['Connected', 'Your Internet is private.']);
    await assertListedSoon(page, start.seen);
    assert.deepEqual(errors, []);
  });
});

// The protected store's records of the stand-in host.
const savedServer = (host) => JSON.parse(host.store.get('zvk.activeSession') ?? '{}').region?.serverId;
const titleStatus = (page) => page.locator('.title .status').textContent();
const nextRegion = (page) => page.getByTestId('next-region');

// How the tunnel's region is missing from the list at the restart.
const MISSING = {
  'the server removed from the list': (env) => env.panel.control('PATCH', '/servers/2', { customer_visible: false }),
  'the region list failing, nothing cached': async (env, { host }) => {
    host.store.delete('zvk.regions.v2');
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/servers`, status: 500, body: { detail: 'down' }, persistent: true });
  },
  // the page gives it up at its limit, and lists from its cache
  'the region list stalled, the server removed': async (env) => {
    await env.panel.control('PATCH', '/servers/2', { customer_visible: false });
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/servers`, delayMs: 600_000, drop: true, persistent: true });
  },
  'the plan expired': (env, { userId }) => env.panel.control('PATCH', `/accounts/${userId}`, { status: 'expired' }),
};

// Every title the title bar shows from the first moment of each page the context opens.
class TitleHost extends ClockHost {
  async attach(context) {
    await super.attach(context);
    await context.addInitScript(() => {
      window.__titles = [];
      new MutationObserver(() => {
        const title = document.querySelector('.title .status')?.textContent;
        if (title !== undefined && title !== window.__titles.at(-1)) window.__titles.push(title);
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
  }
}

// One status read of the tunnel service answered late, with the state it had when asked: `hold`
// is the number of the read (counted over the host's life) and how long it takes.
class SlowStatusHost extends TitleHost {
  hold = null;
  heldAnswered = false;
  run(command, args) {
    if (command !== 'tunnel_status' || this.hold?.call !== this.callsOf('tunnel_status').length) return super.run(command, args);
    const asked = this.snapshot;
    return new Promise((resolve) =>
      setTimeout(() => {
        this.heldAnswered = true;
        resolve(asked);
      }, this.hold.ms),
    );
  }
}

describe('a restart while the tunnel runs in a region the list no longer has', () => {
  const env = environmentForSuite();

  // A first start connected to the Netherlands (Germany is the lowest ping).
  async function connectedToNetherlands(host = new TitleHost()) {
    const app = await env.openApp(host);
    const { page } = app;
    await page.locator('.home').waitFor();
    await until(async () => (await regionText(page)) === 'Germany', { what: 'the regions listed' });
    await page.getByTestId('region-pill').click();
    await page.getByRole('dialog', { name: 'Choose your server' }).locator('.picker-item[data-key="AMSTERDA-2"]').click();
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
    await until(() => savedServer(host) === 2, { what: 'the session saved' });
    const userId = Number((await page.locator('[data-test=account-reference]').textContent()).replace('ZVK-', ''));
    return { ...app, host, userId };
  }

  for (const [missing, make] of Object.entries(MISSING)) {
    it(`${missing}: Home, the title bar and the saved session keep the Netherlands until a disconnect`, async () => {
      const app = await connectedToNetherlands();
      const { page, host, errors } = app;
      await make(env, app);
      await page.reload();
      // the start's limits pass, whatever stalls
      const startedAt = await pageNow(page);
      while ((await pageNow(page)) < startedAt + 30_000) await advance(page, 250);
      if (missing === 'the plan expired') {
        // the start sends an account without a plan to Plans; the title bar names the tunnel there too
        await page.locator('.plans').waitFor();
        await page.getByRole('button', { name: 'Home' }).click();
      }
      await page.locator('.home').waitFor();
      // from its first moment on, the title bar names no other region, nor none
      const titles = await page.evaluate(() => window.__titles);
      assert.deepEqual(titles.filter((t) => t.startsWith('Connected')), ['Connected · Amsterdam, NL'], `titles: ${JSON.stringify(titles)}`);
      // the repeated statuses of the running tunnel change nothing
      for (let i = 0; i < 2; i++) await host.emit('tunnel:state', host.snapshot);
      await page.waitForTimeout(300);
      assert.equal(await statusText(page), 'Connected');
      assert.equal(await regionText(page), 'Netherlands');
      assert.equal(await titleStatus(page), 'Connected · Amsterdam, NL');
      assert.equal(savedServer(host), 2);
      const selection = { 'the server removed from the list': 'Germany', 'the region list stalled, the server removed': 'Netherlands' }[missing];
      if (selection === 'Germany') assert.equal(await nextRegion(page).textContent(), 'Germany applies at the next connect.');

      await page.getByTestId('connect-toggle').click();
      await until(async () => (await statusText(page)) === 'Disconnected', { what: 'disconnected' });
      assert.equal(await regionText(page), selection ?? 'Select region');
      assert.equal(await nextRegion(page).count(), 0);
      assert.equal(host.store.has('zvk.activeSession'), false);
      assert.deepEqual(errors, []);
    });
  }

  // What the user does while the start's status read after the region list is still unanswered.
  const acts = {
    Disconnect: { act: (page) => page.getByTestId('connect-toggle').click(), status: 'Disconnected', server: undefined },
    'a switch to Germany': {
      act: async (page) => {
        await page.getByTestId('region-pill').click();
        await page.getByRole('dialog', { name: 'Choose your server' }).locator('.picker-item[data-key="FRANKFUR-1"]').click();
      },
      status: 'Connected',
      server: 1,
    },
  };
  for (const [name, { act, status, server }] of Object.entries(acts)) {
    it(`${name} while the start's status read is unanswered: its late "connected" undoes nothing`, async () => {
      const app = await connectedToNetherlands(new SlowStatusHost());
      const { page, host, errors } = app;
      // the first read after the reload names the tunnel; the second, the start's after the list, is late
      host.hold = { call: host.callsOf('tunnel_status').length + 2, ms: 2500 };
      await page.reload();
      await page.locator('.home').waitFor();
      await until(async () => (await statusText(page)) === 'Connected' && (await regionText(page)) === 'Netherlands', { what: 'connected' });
      await until(() => host.callsOf('tunnel_status').length >= host.hold.call, { what: "the start's second read sent" });
      await act(page);
      await until(() => host.heldAnswered, { what: 'the late read answered' });
      await page.waitForTimeout(2500);
      assert.equal(await statusText(page), status);
      assert.equal(await titleStatus(page), status === 'Connected' ? 'Connected · Frankfurt, DE' : 'Offline');
      assert.equal(await regionText(page), 'Germany');
      assert.equal(savedServer(host), server);
      assert.equal(host.snapshot.state, status.toLowerCase());
      assert.deepEqual(errors, []);
    });
  }

  it('the service reports no tunnel: the saved session is removed and Home shows the selection', async () => {
    const app = await connectedToNetherlands();
    const { page, host } = app;
    await MISSING['the server removed from the list'](env, app);
    // the tunnel ended while the program was closed
    host.snapshot = { state: 'disconnected', active: null, since_unix: null, last_handshake_unix: null };
    await page.reload();
    await page.locator('.home').waitFor();
    await until(() => !host.store.has('zvk.activeSession'), { what: 'the saved session removed' });
    await until(async () => (await regionText(page)) === 'Germany', { what: 'the selection on Home' });
    assert.equal(await statusText(page), 'Disconnected');
  });
});
