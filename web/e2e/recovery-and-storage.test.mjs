import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

describe('account recovery and protected storage', () => {
  const env = environmentForSuite();

  it('moves an automatic account here with its recovery code', async () => {
    // An account made by another installation.
    const other = await env.panel.api('POST', '/client-portal/auth/auto/bootstrap', {
      device_id: '0b9e4f5c-1111-4222-8333-944455556666',
    }, { 'X-Client-Platform': 'windows' });
    assert.equal(other.status, 201);
    const code = other.body.recovery_code;
    assert.ok(code.length >= 24);

    await env.panel.script({ method: 'POST', path: '/client-portal/auth/auto/bootstrap', status: 503, body: {} });
    const host = new FakeHost();
    const { page, offMachineRequests, errors } = await env.openApp(host);
    await page.getByText('Automatic setup is unavailable. Please try again or contact Help Desk.').waitFor();
    await page.getByRole('button', { name: 'I have a recovery code' }).click();
    const dialog = page.getByRole('dialog', { name: 'Recover account' });
    await dialog.getByText('Recover your account').waitFor();
    const recover = dialog.getByRole('button', { name: 'Recover account' });
    const input = dialog.getByLabel('Recovery code');

    await input.fill(`  ${'A'.repeat(23)}  `);
    assert.equal(await recover.isDisabled(), true, '23 characters are not enough');
    await input.fill('B'.repeat(24));
    assert.equal(await recover.isDisabled(), false);
    await recover.click();
    await dialog.getByText('Recovery code was not accepted. Check the code or contact Help Desk.').waitFor();
    assert.equal(host.store.has('zvk.token'), false);

    await input.fill(`  ${code}\n`);
    await recover.click();
    await page.locator('.home').waitFor();
    // the dialog closes once the regions of the recovered account are listed
    await until(async () => (await dialog.count()) === 0, { what: 'the dialog closed' });
    assert.equal(await page.locator('[data-test=account-reference]').textContent(), `ZVK-${other.body.user.id}`);

    const recovers = await env.panel.requests('/client-portal/auth/auto/recover');
    assert.deepEqual(recovers.at(-1).body, { device_id: host.installId, recovery_code: code });
    assert.equal(recovers.at(-1).headers['x-client-platform'], 'windows');
    await until(() => host.store.get('zvk.autoRecoveryCode'), { what: 'the new recovery code' });
    assert.notEqual(host.store.get('zvk.autoRecoveryCode'), code, 'recovery hands out a new code');
    assert.ok(host.store.get('zvk.autoDeviceKey'));
    assert.ok(host.callsOf('tunnel_disconnect').length >= 1, 'the tunnel is taken down first');
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('creates no account while protected storage fails, and goes on once it works', async () => {
    const host = new FakeHost();
    host.storageFailure = 'kv folder unavailable';
    const { page, offMachineRequests, errors, requests } = await env.openApp(host);
    // this page's own (an earlier walk's page may still be talking to the panel)
    const accountRequests = () => requests.filter((url) => new URL(url).pathname.startsWith('/client-portal/auth/'));
    await page.getByRole('heading', { name: 'Account storage unavailable' }).waitFor();
    await page.getByText('Protected account storage is unavailable. Your existing account has not been changed.').waitFor();
    await page.getByText('We will not create a new account while your previous account may be on this computer.').waitFor();

    // the second try has read the storage again and failed as the first did
    const reads = host.callsOf('secure_get').length;
    await page.getByRole('button', { name: 'Try again' }).click();
    await until(() => host.callsOf('secure_get').length > reads, { what: 'the storage read again' });
    await page.getByRole('heading', { name: 'Account storage unavailable' }).waitFor();
    await page.getByText('Protected account storage is unavailable. Your existing account has not been changed.').waitFor();
    assert.deepEqual(accountRequests(), [], 'no account request was sent');
    assert.equal(host.store.size, 0);

    host.storageFailure = null;
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('.home').waitFor();
    // one account made (its profile read may follow at any moment)
    const paths = accountRequests().map((url) => new URL(url).pathname);
    assert.deepEqual(paths.filter((path) => path !== '/client-portal/auth/me'), ['/client-portal/auth/auto/bootstrap']);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('a slow tunnel service holds the start for a moment only, and its state shows when it answers', async () => {
    const host = new FakeHost();
    let answer;
    host.statusGate = new Promise((resolve) => (answer = resolve));
    host.snapshot = { ...host.snapshot, state: 'connected', since_unix: Math.floor(Date.now() / 1000) };
    const { page, errors } = await env.openApp(host);
    // The service answers only once Home shows: the start goes on without it, however slow the
    // machine (a fixed 20 s answer against a 12 s wait failed on two busy cores).
    await page.locator('.home').waitFor({ timeout: 60000 });
    answer();
    await until(async () => (await page.locator('.title .status').textContent())?.startsWith('Connected'), {
      what: 'the late status shown',
      timeoutMs: 30000,
    });
    assert.deepEqual(errors, []);
  });

  it('keeps working when the tunnel service is not there', async () => {
    const host = new FakeHost();
    host.tunnelNotManaged = true;
    const { page, errors, offMachineRequests } = await env.openApp(host);
    await page.locator('.home').waitFor();
    // events sent before the page subscribes are not seen
    await until(() => host.listened.includes('tray-disconnect'), { what: 'the event subscriptions' });
    await host.emit('tray-disconnect');
    await host.emit('hotkey-toggle-connect');
    await until(() => host.callsOf('tunnel_disconnect').length >= 1, { what: 'the disconnect attempt' });
    // "Disconnecting…" until the service reports, or 1.5 s after the failed command at the latest;
    // no status ever came, so the title names none
    await until(async () => (await page.locator('.title .status').textContent()) === 'Status unknown', { what: 'no state named' });
    assert.equal(await page.getByTestId('status-text').textContent(), 'Status unknown');
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });
});
