import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };

describe('an installation holding a password account', () => {
  const env = environmentForSuite();

  async function message(page) {
    return (await page.locator('.auth-message').textContent())?.trim();
  }

  it('a signed-out start asks the panel nothing of an account: no session, no reads', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, errors } = await env.openApp(host);
    // the start has read (or not) the profile before it shows the sign-in screen
    await page.getByText('Sign in to your secured network').waitFor();
    const reads = (await env.panel.requests('/client-portal/**')).filter((r) => /\/(auth\/me|subscription|devices)$/.test(r.path));
    assert.deepEqual(reads.map((r) => `${r.method} ${r.path}`), []);
    assert.equal(await page.locator('.auth-message').count(), 0, 'no failure told');
    assert.deepEqual(errors, []);
  });

  it('signs in through the sign-in screen and gets a device slot', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, offMachineRequests, errors } = await env.openApp(host);
    await page.getByText('Sign in to your secured network').waitFor();
    const login = page.getByRole('button', { name: 'LOGIN' });

    await login.click();
    assert.equal(await message(page), 'Enter your email or username.');
    await page.getByLabel('Email or Username').fill('   ');
    await login.click();
    assert.equal(await message(page), 'Enter your email or username.');
    await page.getByLabel('Email or Username').fill('  demo ');
    await login.click();
    assert.equal(await message(page), 'Enter your password.');
    assert.equal((await env.panel.requests('/client-portal/auth/login')).length, 0);

    await page.getByLabel('Password', { exact: true }).fill('wrong-password');
    await login.click();
    await page.locator('.auth-message', { hasText: 'Wrong email/username or password.' }).waitFor();
    assert.equal(host.store.has('zvk.token'), false);

    await page.getByLabel('Password', { exact: true }).fill('demo-password-1');
    await login.click();
    await page.locator('.home').waitFor();

    const logins = await env.panel.requests('/client-portal/auth/login');
    assert.deepEqual(logins.at(-1).body, { identifier: 'demo', email: 'demo', password: 'demo-password-1' });
    assert.equal(logins.at(-1).headers.authorization, undefined);
    assert.equal(logins.at(-1).headers['x-client-platform'], 'windows');
    const created = await until(
      async () => (await env.panel.requests('/client-portal/devices')).find((r) => r.method === 'POST'),
      { what: 'the device slot' },
    );
    assert.deepEqual(created.body, { label: 'Windows 07D4' });
    await until(() => host.store.get('zvk.slotId') && host.store.get('zvk.remember.flag'), { what: 'the slot and remembered sign-in' });
    assert.equal(host.store.get('zvk.currentDeviceSlotId'), host.store.get('zvk.slotId'));
    assert.equal(host.store.get('zvk.remember.identifier'), 'demo');
    assert.equal(host.store.get('zvk.remember.password'), 'demo-password-1');
    assert.equal(host.store.get('zvk.remember.flag'), '1');
    assert.equal((await env.panel.requests('/client-portal/auth/auto/bootstrap')).length, 0);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('remembers the sign-in across a sign-out and forgets it when Remember Me is off', async () => {
    const host = new FakeHost({
      store: { ...LEGACY, 'zvk.remember.identifier': 'demo', 'zvk.remember.password': 'demo-password-1' },
    });
    const { page, offMachineRequests } = await env.openApp(host);
    await page.getByText('Sign in to your secured network').waitFor();
    await page.waitForFunction(() => document.querySelector('input[autocomplete=username]')?.value === 'demo');
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'demo-password-1');

    await page.getByRole('switch', { name: 'Remember Me' }).click();
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await page.locator('.home').waitFor();
    // the page sends the three writes at once: wait for all of them, not for the first
    await until(
      () =>
        host.store.get('zvk.remember.flag') === '0' &&
        !host.store.has('zvk.remember.identifier') &&
        !host.store.has('zvk.remember.password'),
      { what: 'Remember Me off and the remembered sign-in forgotten', timeoutMs: 15_000 },
    );

    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Sign in to your secured network').waitFor();
    await until(() => !host.store.has('zvk.token'), { what: 'the token removed' });
    assert.equal(host.store.get('zvk.autoLegacyAccount'), '1');
    assert.ok(host.callsOf('tunnel_disconnect').length >= 1);
    // the screen reads the three remembered keys at once: the switch turns off once they are in
    await page.getByRole('switch', { name: 'Remember Me', checked: false }).waitFor();
    assert.equal(await page.getByLabel('Email or Username').inputValue(), '');
    assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), '');
    assert.deepEqual(offMachineRequests(), []);
  });

  it('registers a new account with checked fields', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, offMachineRequests } = await env.openApp(host);
    await page.getByRole('button', { name: 'Sign up' }).click();
    await page.getByText('Create your account').waitFor();
    const submit = page.getByRole('button', { name: 'Submit' });

    await page.getByLabel('Username').fill('ab');
    await page.getByLabel('Password', { exact: true }).fill('short');
    await submit.click();
    await page.getByText('Username must be at least 3 characters').waitFor();
    await page.getByText('Password must be at least 8 characters').waitFor();
    assert.equal((await env.panel.requests('/client-portal/auth/register')).length, 0);

    // a name the panel already has
    await page.getByLabel('Username').fill('demo');
    await page.getByLabel('Password', { exact: true }).fill('newbie-password');
    await submit.click();
    await page.locator('.auth-message', { hasText: 'Username is already taken' }).waitFor();

    // names the panel refuses, told in its words; a reply that is no sentence gets the general text
    const refusal = 'Username must be 3 to 32 letters, digits, dots, hyphens or underscores';
    for (const name of ['kim@example.com', 'kim lee', 'jürgen']) {
      await page.getByLabel('Username').fill(name);
      await submit.click();
      await until(async () => (await env.panel.requests('/client-portal/auth/register')).at(-1)?.body.username === name, { what: name });
      await page.locator('.auth-message', { hasText: refusal }).waitFor();
      assert.equal(await message(page), refusal, name);
    }
    await env.panel.script({
      method: 'POST',
      path: '/client-portal/auth/register',
      status: 422,
      body: { detail: [{ loc: ['body', 'username'], msg: 'value is not a valid name', type: 'value_error' }] },
    });
    await submit.click();
    await page.locator('.auth-message', { hasText: 'Something went wrong. Please try again.' }).waitFor();

    await env.panel.script({ method: 'POST', path: '/client-portal/auth/register', status: 400, body: { detail: 'User already exists' } });
    await page.getByLabel('Username').fill(' newbie ');
    await page.getByLabel('Password', { exact: true }).fill('newbie-password');
    await submit.click();
    await page.locator('.auth-message', { hasText: 'That account already exists. Try signing in.' }).waitFor();

    await submit.click();
    await page.locator('.home').waitFor();
    const registers = await env.panel.requests('/client-portal/auth/register');
    assert.deepEqual(registers.at(-1).body, { username: 'newbie', password: 'newbie-password' });
    assert.equal(host.store.get('zvk.autoLegacyAccount'), '1');
    assert.deepEqual(offMachineRequests(), []);
  });

  it('sends a user without an active plan to the plans view once', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, offMachineRequests } = await env.openApp(host);
    await page.getByLabel('Email or Username').fill('free');
    await page.getByLabel('Password', { exact: true }).fill('free-password-1');
    await page.getByRole('button', { name: 'LOGIN' }).click();
    await page.locator('.plans').waitFor();
    await page.getByRole('button', { name: 'Home' }).click();
    await page.locator('.home').waitFor();
    await until(async () => (await env.panel.requests('/client-portal/subscription')).length >= 2, { what: 'the plan reads' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await page.locator('.home').count(), 1, 'the check is not repeated for the same user');

    await page.evaluate(() => window.dispatchEvent(new Event('tessaline:subscription-required')));
    await page.locator('.plans').waitFor();
    assert.deepEqual(offMachineRequests(), []);
  });

  it('an expired account whose plan read answers 503 is told the panel\'s error beside the expired toast', async () => {
    await env.panel.script({ method: 'GET', path: '/client-portal/subscription', status: 503, persistent: true });
    const host = new FakeHost({ store: LEGACY });
    const { page, offMachineRequests } = await env.openApp(host);
    await page.getByLabel('Email or Username').fill('expired');
    await page.getByLabel('Password', { exact: true }).fill('expired-password-1');
    await page.getByRole('button', { name: 'LOGIN' }).click();
    const expired = page.locator('.toast', { hasText: 'Your VPN service has expired' });
    await expired.waitFor();

    const reads = (await env.panel.requests('/client-portal/subscription')).length;
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await env.panel.requests('/client-portal/subscription')).length > reads, { what: 'the plan read' });
    await until(async () => (await page.getByTestId('status-text').textContent()) === 'Not connected', { what: 'the connect refused' });
    assert.equal(
      await page.getByTestId('sub-text').textContent(),
      'The panel could not complete the request (error 503). Try again in a moment.',
    );
    assert.equal(await expired.count(), 1, 'the expired toast stands');
    assert.equal(host.callsOf('tunnel_install_config').length, 0);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('opens the panel’s pages only through the desktop’s browser', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page, context, offMachineRequests } = await env.openApp(host);
    await page.getByRole('button', { name: 'Forgot Password?' }).click();
    await page.getByRole('button', { name: 'Terms and Privacy Policy' }).click();
    await page.waitForFunction(() => true);
    assert.deepEqual(
      host.callsOf('plugin:shell|open').map((c) => c.args),
      [{ path: `${env.panel.origin}/forgot-password` }, { path: `${env.panel.origin}/terms` }],
    );
    assert.equal(context.pages().length, 1, 'no window opened inside the app');
    assert.equal(await page.locator('.auth-message').count(), 0);
    assert.deepEqual(offMachineRequests(), []);
  });
});
