// Signing in while the panel stalls the profile's reads: Home shows after a few seconds with what
// the sign-in reply told, and the rest fills in when the reads answer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };
const ACCOUNT = '/client-portal';
const STALL_MS = 12_000;
// the page's own limits, passed on its clock where a walk waits for them
const START_PROFILE_LIMIT_MS = 5_000;
// what shows once the profile's limit has passed may take this long more (the page's own work)
const AFTER_LIMIT_MS = 3_000;
const PLAN_READ_LIMIT_MS = 8_000;

describe('signing in while the panel stalls the profile', () => {
  const env = environmentForSuite();

  async function stall(paths, { times = 1, delayMs = STALL_MS } = {}) {
    for (const path of paths) {
      await env.panel.script({ method: 'GET', path: `${ACCOUNT}${path}`, delayMs, passThrough: true, ...(times ? { times } : { persistent: true }) });
    }
  }

  async function fillSignIn(page, name, password) {
    await page.getByLabel('Email or Username').fill(name);
    await page.getByLabel('Password', { exact: true }).fill(password);
  }

  // The first read of each path, once the panel has answered it.
  async function answered(path) {
    return until(async () => (await env.panel.requests(`${ACCOUNT}${path}`)).find((r) => r.status !== null), {
      what: `the stalled ${path} read answered`,
      timeoutMs: STALL_MS + 10_000,
    });
  }

  // GET reads of `paths` held in the browser from the page's first request (or from `hold()`)
  // until `release()`, which lets them on to the panel; `sent()` waits until each path has one
  // held. Holding them in the browser instead of the panel keeps a busy machine from letting one
  // answer too soon, or a stall meant for one read from catching another.
  function holdReads(host, paths, { holding = true } = {}) {
    const held = [];
    const matches = (url) => paths.some((path) => url.pathname === `${ACCOUNT}${path}`);
    const hold = (route) => (holding && route.request().method() === 'GET' ? held.push(route) : route.continue());
    let context = null;
    const attach = host.attach.bind(host);
    host.attach = async (opened) => {
      await attach(opened);
      context = opened;
      await context.route(matches, hold);
    };
    const heldPath = (route) => new URL(route.request().url()).pathname;
    return {
      hold: () => {
        holding = true;
      },
      sent: () => until(() => paths.every((path) => held.some((route) => heldPath(route) === `${ACCOUNT}${path}`)), {
        what: `the reads of ${paths.join(', ')} sent`,
        timeoutMs: 30_000,
      }),
      async release() {
        await context.unroute(matches, hold);
        for (const route of held.splice(0)) await route.continue().catch(() => {});
      },
    };
  }

  // The profile's limit passes on the page's clock once its reads are sent: `shown` (a selector, and
  // a text it must have) comes by that limit, with room only for the page's own work after it (a
  // busy machine's slow start and the panel's replies before the reads do not count).
  async function passProfileLimit(page, { selector, text = null }) {
    const since = await page.evaluate(({ selector, text }) => {
      window.__shownAt = null;
      const note = () => {
        const found = [...document.querySelectorAll(selector)].some((el) => text === null || el.textContent.trim() === text);
        if (window.__shownAt === null && found) window.__shownAt = Date.now();
      };
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
      note();
      return Date.now();
    }, { selector, text });
    await page.clock.fastForward(START_PROFILE_LIMIT_MS);
    const shownAt = await until(() => page.evaluate(() => window.__shownAt), { what: `${selector} shown`, timeoutMs: 30_000 });
    assert.ok(shownAt - since <= START_PROFILE_LIMIT_MS + AFTER_LIMIT_MS, `${selector} shown ${shownAt - since} ms after the profile's reads were sent`);
  }

  async function deviceNames(page) {
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Devices' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const text = await dialog.textContent();
    await page.keyboard.press('Escape');
    return text;
  }

  const roads = [
    {
      name: 'LOGIN',
      host: () => new FakeHost({ store: LEGACY }),
      async act(page, pressing) {
        await page.getByText('Sign in to your secured network').waitFor();
        await fillSignIn(page, 'demo', 'demo-password-1');
        pressing();
        await page.getByRole('button', { name: 'LOGIN' }).click();
      },
      device: 'Windows 07D4',
    },
    {
      name: 'registration',
      host: () => new FakeHost({ store: LEGACY }),
      async act(page, pressing) {
        await page.getByRole('button', { name: 'Sign up' }).click();
        await page.getByLabel('Username').fill('newbie');
        await page.getByLabel('Password', { exact: true }).fill('newbie-password');
        pressing();
        await page.getByRole('button', { name: 'Submit' }).click();
      },
      device: 'Windows 07D4',
    },
    { name: "a new installation's first start", host: () => new FakeHost(), act: null, device: null },
  ];

  for (const road of roads) {
    it(`${road.name}: Home within a few seconds, the plan and devices filled in, a paying user kept on Home`, async () => {
      const host = road.host();
      // a signed-out start reads too: the sign-in's reads are held from its press
      const reads = holdReads(host, ['/subscription', '/devices'], { holding: !road.act });
      const { page, errors, offMachineRequests } = await env.openApp(host, { clock: true });
      if (road.act) await road.act(page, () => reads.hold());
      // the profile's limit passes on the page's clock while its reads get no answer: Home shows
      await reads.sent();
      await passProfileLimit(page, { selector: '.home' });
      await reads.release();

      await until(async () => /^Valid until /.test(await page.getByTestId('plan-text').textContent()), {
        what: 'the plan',
        timeoutMs: STALL_MS + 5_000,
      });
      await Promise.all([answered('/subscription'), answered('/devices')]);
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(await page.locator('.plans').count(), 0, 'an active plan is never sent to Plans');
      assert.equal(await page.locator('.home').count(), 1);
      if (road.device) {
        await until(async () => (await deviceNames(page)).includes(road.device), { what: 'the device list', timeoutMs: 10_000 });
      }
      const profile = JSON.parse(await until(() => host.store.get('zvk.user.v2'), { what: 'the whole profile cached' }));
      assert.notEqual(profile.plan, 'unknown');
      assert.deepEqual(errors, []);
      assert.deepEqual(offMachineRequests(), []);
    });
  }

  // Home's own plan read waits behind the sign-in's (the browser sends one GET of a URL at a time)
  // and gives up at its limit; the plan the sign-in's read brings afterwards is shown at once. The
  // sign-in's read is held in the browser until Home's has given up, and both limits pass on the
  // page's clock, so a busy machine cannot let the read answer first.
  it('LOGIN: Home shows the plan the late profile read brings, and never "not answering" once it is known', async () => {
    const host = new FakeHost({ store: LEGACY });
    const reads = holdReads(host, ['/subscription'], { holding: false });
    const { page, errors } = await env.openApp(host, { clock: true });
    await fillSignIn(page, 'demo', 'demo-password-1');
    reads.hold();
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await reads.sent();
    await passProfileLimit(page, { selector: '.home' });
    const plan = page.getByTestId('plan-text');
    // Home's read gave up first: true while nothing has answered
    await page.clock.fastForward(PLAN_READ_LIMIT_MS);
    await until(async () => (await plan.textContent()) === 'Panel not answering', { what: "Home's read given up", timeoutMs: 20_000 });
    await reads.release();
    await answered('/subscription');
    await until(async () => /^Valid until /.test(await plan.textContent()), { what: 'the plan on Home', timeoutMs: 10_000 });
    // and no later read of the page takes it back while the screen stays
    for (const end = Date.now() + 4_000; Date.now() < end; ) {
      assert.match(await plan.textContent(), /^Valid until /);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual(errors, []);
  });

  // The sign-in's own request without an answer: the form says the panel is not answering (the
  // page's limit is 20 s), an answer with an error says the panel's error; the three roads at once.
  const SILENT = 'The panel is not answering. Try again in a moment.';
  const requestRoads = [
    {
      name: 'LOGIN',
      path: '/auth/login',
      async act(page) {
        await fillSignIn(page, 'demo', 'demo-password-1');
        await page.getByRole('button', { name: 'LOGIN' }).click();
      },
    },
    {
      name: 'registration',
      path: '/auth/register',
      async act(page) {
        await page.getByRole('button', { name: 'Sign up' }).click();
        await page.getByLabel('Username').fill('newbie');
        await page.getByLabel('Password', { exact: true }).fill('newbie-password');
        await page.getByRole('button', { name: 'Submit' }).click();
      },
    },
    { name: "a new installation's first start", path: '/auth/auto/bootstrap', act: null },
  ];
  const PAGE_LIMIT_MS = 20_000;
  // [case, the reply, what each road says: LOGIN, registration, first start, whether the page's
  // limit ends it (passed on the browser's clock once the request is sent)]
  const requestCases = [
    ['stalled past the page\'s limit', { delayMs: 25_000, drop: true }, [SILENT, SILENT, SILENT], true],
    ['dropped', { drop: true }, [SILENT, SILENT, SILENT]],
    // a head in time and a body that never ends is no answer either
    ['answered with a body that stalls', { status: 200, body: { access_token: 'never-finished', user: null }, stallBody: true }, [SILENT, SILENT, SILENT], true],
    ['answered 503', { status: 503 }, [
      'The panel could not complete the request (error 503). Try again in a moment.',
      'The panel could not complete the request (error 503). Try again in a moment.',
      'Automatic setup is unavailable. Please try again or contact Help Desk.',
    ]],
    ['answered 502 by a proxy', { status: 502, bodyText: '<html><body>Bad Gateway</body></html>', headers: { 'content-type': 'text/html' } }, [
      'The panel could not complete the request (error 502). Try again in a moment.',
      'The panel could not complete the request (error 502). Try again in a moment.',
      'Automatic setup is unavailable. Please try again or contact Help Desk.',
    ]],
    // a refusal keeps the form's rules: LOGIN never shows the panel's words, registration its plain sentence
    ['refused', { status: 422, body: { detail: 'Username must be 3 to 32 letters, digits, dots, hyphens or underscores' } }, [
      'Something went wrong. Please try again.',
      'Username must be 3 to 32 letters, digits, dots, hyphens or underscores',
      'Automatic setup is unavailable. Please try again or contact Help Desk.',
    ]],
  ];
  for (const [name, reply, texts, pageLimit = false] of requestCases) {
    it(`the sign-in request ${name}: each road says so`, async () => {
      const said = await Promise.all(requestRoads.map(async (road) => {
        // every time: the browser sends a request again once when a kept connection drops it
        await env.panel.script({ method: 'POST', path: `${ACCOUNT}${road.path}`, ...reply, persistent: true });
        const { page, errors } = await env.openApp(new FakeHost(road.act ? { store: LEGACY } : {}), { clock: pageLimit });
        if (road.act) {
          await page.getByText('Sign in to your secured network').waitFor();
          await road.act(page);
        }
        if (pageLimit) {
          await until(async () => (await env.panel.requests(`${ACCOUNT}${road.path}`)).length > 0, { what: `${road.name}: the request sent`, timeoutMs: 30_000 });
          await page.clock.fastForward(PAGE_LIMIT_MS);
        }
        const message = road.act ? page.locator('.auth-message') : page.locator('.account-screen p');
        // three roads at once on a busy machine: room to come, what it says is what is checked
        await until(async () => (await message.count()) && (await message.textContent()) !== 'Setting up your private account…', {
          what: `${road.name}: a message`,
          timeoutMs: 60_000,
        }).catch(() => {});
        assert.deepEqual(errors, []);
        return (await message.count()) ? await message.textContent() : `no message: ${await page.locator('body').textContent()}`;
      }));
      assert.deepEqual(said, texts);
    });
  }

  // The profile's limit is passed on the page's clock and the plan read held in the browser, so
  // neither a busy machine nor the signed-out start's own reads decide what is seen.
  it('a sign-in reply without the account waits for the whole profile, as before', async () => {
    const { body } = await env.panel.api('POST', `${ACCOUNT}/auth/login`, { identifier: 'demo', password: 'demo-password-1' });
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/auth/login`, status: 200, body: { access_token: body.access_token } });
    const host = new FakeHost({ store: LEGACY });
    const reads = holdReads(host, ['/subscription'], { holding: false });
    const { page, errors } = await env.openApp(host, { clock: true });
    await fillSignIn(page, 'demo', 'demo-password-1');
    reads.hold();
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await until(async () => (await env.panel.requests(`${ACCOUNT}/auth/me`)).some((r) => r.status === 200), { what: 'the account read', timeoutMs: 30_000 });
    await reads.sent();
    // past the limit a reply naming its account waits for: still signing in, with the plan unread
    await page.clock.fastForward(START_PROFILE_LIMIT_MS + 2_000);
    await until(async () => (await env.panel.requests(`${ACCOUNT}/devices`)).some((r) => r.status !== null), { what: 'the device read', timeoutMs: 30_000 });
    await page.waitForTimeout(1_000);
    assert.equal(await page.locator('.home').count(), 0, 'Home before the profile was read');
    assert.equal(await page.getByText('Sign in to your secured network').count(), 1);
    await reads.release();
    await page.locator('.home').waitFor({ timeout: 30_000 });
    assert.deepEqual(errors, []);
  });

  it('a second account on this computer never sees the first one\'s cached profile, plan or devices while its reads stall', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, errors } = await env.openApp(host, { clock: true });
    await fillSignIn(page, 'demo', 'demo-password-1');
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await page.locator('.home').waitFor();
    await until(() => host.store.get('zvk.sub') && host.store.get('zvk.user.v2')?.includes('Windows 07D4'), { what: 'the first account cached' });
    const earlier = ['zvk.user.v2', 'zvk.sub', 'zvk.accountId'].map((key) => [key, host.store.get(key)]);
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Sign in to your secured network').waitFor();
    // as an older version left them: the first account's caches and its id still there
    for (const [key, value] of earlier) host.store.set(key, value);

    // past every limit of the page's reads
    await stall(['/subscription', '/devices'], { times: 0, delayMs: 25_000 });
    await fillSignIn(page, 'free', 'free-password-1');
    const reads = async () => Promise.all(['/subscription', '/devices'].map(async (path) => (await env.panel.requests(`${ACCOUNT}${path}`)).filter((r) => r.method === 'GET')));
    const readsBefore = (await reads()).map((list) => list.length);
    await page.getByRole('button', { name: 'LOGIN' }).click();
    // the profile's limit passes on the page's clock once its reads reach the stalling panel
    const stalledReads = async () => (await reads()).map((list, i) => list.slice(readsBefore[i]));
    await until(async () => (await stalledReads()).every((list) => list.length > 0), { what: 'the profile\'s reads sent', timeoutMs: 30_000 });
    // signed in where the first account left off, while the reads still stall
    await passProfileLimit(page, { selector: 'button', text: 'Sign out' });
    assert.deepEqual((await stalledReads()).flat().filter((r) => r.status !== null), [], 'signed in only when the reads answered');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    const firstAccount = /Dana Demo|demo@tessaline\.test|Valid until|Windows 07D4/;
    assert.doesNotMatch(await page.locator('body').textContent(), firstAccount);
    await page.getByRole('button', { name: 'Open menu' }).click();
    const menu = page.getByTestId('menu-sheet');
    assert.match(await menu.textContent(), /free@tessaline\.test/);
    assert.doesNotMatch(await menu.textContent(), firstAccount);
    await page.getByRole('button', { name: 'Devices' }).click();
    await page.getByRole('dialog').waitFor();
    assert.doesNotMatch(await page.locator('body').textContent(), firstAccount);
    await page.keyboard.press('Escape');
    // the plan read gives up at its limit (passed on the page's clock): nothing of the first
    // account's plan comes in its place
    await page.clock.fastForward(PLAN_READ_LIMIT_MS);
    await until(async () => (await page.getByTestId('plan-text').textContent()) !== 'Checking plan…', { what: 'the plan read ended', timeoutMs: 12_000 });
    assert.equal(await page.getByTestId('plan-text').textContent(), 'Panel not answering');
    assert.equal(host.store.get('zvk.accountId'), String((await env.panel.api('POST', `${ACCOUNT}/auth/login`, { identifier: 'free', password: 'free-password-1' })).body.user.id));
    assert.ok(!host.store.get('zvk.user.v2')?.includes('demo@tessaline'), 'the first account\'s profile is gone');
    assert.ok(!host.store.get('zvk.sub')?.includes('"pro"'), 'the first account\'s plan is gone');
    assert.deepEqual(errors, []);
  });
});
