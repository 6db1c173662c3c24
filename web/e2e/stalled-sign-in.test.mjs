// Signing in while the panel stalls the profile's reads: Home shows after a few seconds with what
// the sign-in reply told, and the rest fills in when the reads answer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };
const ACCOUNT = '/client-portal';
const STALL_MS = 12_000;
// the profile's limit is 5 s; the rest is room for a loaded machine
const HOME_WITHIN_MS = 8_000;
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
      async act(page) {
        await page.getByText('Sign in to your secured network').waitFor();
        await fillSignIn(page, 'demo', 'demo-password-1');
        const started = Date.now();
        await page.getByRole('button', { name: 'LOGIN' }).click();
        return started;
      },
      device: 'Windows 07D4',
    },
    {
      name: 'registration',
      host: () => new FakeHost({ store: LEGACY }),
      async act(page) {
        await page.getByRole('button', { name: 'Sign up' }).click();
        await page.getByLabel('Username').fill('newbie');
        await page.getByLabel('Password', { exact: true }).fill('newbie-password');
        const started = Date.now();
        await page.getByRole('button', { name: 'Submit' }).click();
        return started;
      },
      device: 'Windows 07D4',
    },
    { name: "a new installation's first start", host: () => new FakeHost(), act: null, device: null },
  ];

  for (const road of roads) {
    it(`${road.name}: Home within a few seconds, the plan and devices filled in, a paying user kept on Home`, async () => {
      await stall(['/subscription', '/devices']);
      const host = road.host();
      let started = Date.now();
      const { page, errors, offMachineRequests } = await env.openApp(host);
      if (road.act) started = await road.act(page);
      await page.locator('.home').waitFor({ timeout: STALL_MS + 10_000 });
      const waited = Date.now() - started;
      assert.ok(waited < HOME_WITHIN_MS, `Home after ${waited} ms`);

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
  // and gives up at its limit; the plan the sign-in's read brings afterwards is shown at once.
  it('LOGIN: Home shows the plan the late profile read brings, and never "not answering" once it is known', async () => {
    const LATE_MS = 16_000;
    await stall(['/subscription'], { delayMs: LATE_MS });
    const { page, errors } = await env.openApp(new FakeHost({ store: LEGACY }));
    await fillSignIn(page, 'demo', 'demo-password-1');
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await page.locator('.home').waitFor({ timeout: HOME_WITHIN_MS });
    const plan = page.getByTestId('plan-text');
    // Home's read gave up first: true while nothing has answered
    await until(async () => (await plan.textContent()) === 'Panel not answering', { what: "Home's read given up", timeoutMs: LATE_MS });
    await answered('/subscription');
    await until(async () => /^Valid until /.test(await plan.textContent()), { what: 'the plan on Home', timeoutMs: 3_000 });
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
          await until(async () => (await env.panel.requests(`${ACCOUNT}${road.path}`)).length > 0, { what: `${road.name}: the request sent` });
          await page.clock.fastForward(PAGE_LIMIT_MS);
        }
        const message = road.act ? page.locator('.auth-message') : page.locator('.account-screen p');
        await until(async () => (await message.count()) && (await message.textContent()) !== 'Setting up your private account…', {
          what: `${road.name}: a message`,
          timeoutMs: 30_000,
        }).catch(() => {});
        assert.deepEqual(errors, []);
        return (await message.count()) ? await message.textContent() : `no message: ${await page.locator('body').textContent()}`;
      }));
      assert.deepEqual(said, texts);
    });
  }

  it('a sign-in reply without the account waits for the whole profile, as before', async () => {
    const { body } = await env.panel.api('POST', `${ACCOUNT}/auth/login`, { identifier: 'demo', password: 'demo-password-1' });
    await env.panel.script({ method: 'POST', path: `${ACCOUNT}/auth/login`, status: 200, body: { access_token: body.access_token } });
    await stall(['/subscription'], { delayMs: 7_000 });
    const { page } = await env.openApp(new FakeHost({ store: LEGACY }));
    await fillSignIn(page, 'demo', 'demo-password-1');
    const started = Date.now();
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await page.locator('.home').waitFor({ timeout: 20_000 });
    const waited = Date.now() - started;
    assert.ok(waited >= 6_500, `Home after ${waited} ms, before the profile was read`);
    assert.ok((await env.panel.requests(`${ACCOUNT}/auth/me`)).length >= 1, 'the account was asked for');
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
    const started = Date.now();
    await page.getByRole('button', { name: 'LOGIN' }).click();
    // signed in where the first account left off
    await page.getByRole('button', { name: 'Sign out' }).waitFor({ timeout: STALL_MS + 10_000 });
    const waited = Date.now() - started;
    assert.ok(waited < HOME_WITHIN_MS, `signed in after ${waited} ms`);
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
