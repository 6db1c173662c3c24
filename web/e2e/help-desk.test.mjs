import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';
import { openFromHome } from './screens.mjs';

const LEGACY = { 'zvk.autoLegacyAccount': '1' };
const SEND_FAILED = 'Message was not sent. Check your connection and try again.';
const LOAD_FAILED = 'Could not load your conversation. Check your connection and try again.';
const MESSAGES = '/client-portal/support/messages';

async function back(page) {
  await page.getByRole('button', { name: /^(Back|Home)$/ }).first().click();
  await page.locator('.home').waitFor();
}

async function pngOf(page, width, height) {
  return page.evaluate(
    ([w, h]) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d');
      g.fillStyle = '#4f46e5';
      g.fillRect(0, 0, w, h);
      return canvas.toDataURL('image/png').split(',')[1];
    },
    [width, height],
  );
}

// Attaches a screenshot as a user does: the attach button, then the browser's file chooser.
async function attach(page, png) {
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    page.getByRole('button', { name: 'Attach screenshot' }).click(),
  ]);
  await chooser.setFiles({ name: 'shot.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
  await page.getByRole('img', { name: 'Selected screenshot' }).waitFor();
}

describe('help desk', () => {
  const env = environmentForSuite();

  it('a failed read says so, and a send then never opens a new thread', async () => {
    const host = new FakeHost();
    const { page, errors, offMachineRequests } = await env.openApp(host);
    await page.locator('.home').waitFor();
    const token = await until(() => host.store.get('zvk.token'), { what: 'the token' });
    const earlier = await env.panel.api('POST', '/client-portal/support/send', { subject: 'Mobile chat', message: 'My first question' }, { authorization: `Bearer ${token}` });
    assert.ok(earlier.status < 300, String(earlier.status));

    await env.panel.script({ method: 'GET', path: MESSAGES, status: 500, body: { detail: 'down' }, persistent: true });
    await openFromHome(page, 'help');
    await page.getByText(LOAD_FAILED).waitFor();
    assert.equal(await page.getByText("Send us a message and we'll reply right here.").count(), 0);

    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Still there?');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText(SEND_FAILED).waitFor();
    assert.equal(await box.inputValue(), 'Still there?');
    assert.equal((await env.panel.requests('/client-portal/support/send')).length, 1, 'only the earlier thread was ever opened');

    await env.panel.control('DELETE', '/scripts');
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.locator('[data-test=support-message]', { hasText: 'My first question' }).waitFor();
    await page.getByRole('button', { name: 'Send' }).click();
    await page.locator('[data-test=support-message]', { hasText: 'Still there?' }).waitFor();
    // The message shows before its request has reached the panel.
    await until(async () => (await env.panel.requests('/client-portal/support/*/reply')).length >= 1, {
      what: 'the message went to the thread it belongs to',
    });
    assert.equal((await env.panel.requests('/client-portal/support/send')).length, 1);
    assert.equal((await env.panel.requests('/client-portal/support/*/reply')).length, 1);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('a send that fails after the screen is gone comes back with its text and screenshot', async () => {
    const host = new FakeHost();
    const { page, errors } = await env.openApp(host);
    await openFromHome(page, 'help');
    await page.getByText("Send us a message and we'll reply right here.").waitFor();
    await attach(page, await pngOf(page, 400, 300));
    await env.panel.script({ method: 'POST', path: '/client-portal/support/send', delayMs: 1500, status: 500, body: { detail: 'down' } });
    await page.getByRole('textbox', { name: 'Message' }).fill('Please look at this');
    await page.getByRole('button', { name: 'Send' }).click();
    await back(page);
    await until(async () => (await env.panel.requests('/client-portal/support/send')).length === 1, { what: 'the send' });
    await page.waitForTimeout(2000);

    await openFromHome(page, 'help');
    await page.getByText(SEND_FAILED).waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Message' }).inputValue(), 'Please look at this');
    await page.getByRole('img', { name: 'Selected screenshot' }).waitFor();
    assert.deepEqual(errors, []);
  });

  it('a send refused with 401 comes back after signing in again', async () => {
    const host = new FakeHost({ store: LEGACY });
    const { page } = await env.openApp(host);
    const signIn = async () => {
      await page.getByLabel('Email or Username').fill('demo');
      await page.getByLabel('Password', { exact: true }).fill('demo-password-1');
      await page.getByRole('button', { name: 'LOGIN' }).click();
    };
    await page.getByText('Sign in to your secured network').waitFor();
    await signIn();
    await openFromHome(page, 'help');
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    await env.panel.script([
      { method: 'POST', path: '/client-portal/support/send', status: 401, body: { detail: 'Not authenticated' } },
      { method: 'POST', path: '/client-portal/support/*/reply', status: 401, body: { detail: 'Not authenticated' } },
    ]);
    await page.getByRole('textbox', { name: 'Message' }).fill('Do not lose me');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('Sign in to your secured network').waitFor({ timeout: 15000 });
    await signIn();
    // signing in again brings the user back where they were, with what they wrote
    await page.getByText(SEND_FAILED).waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Message' }).inputValue(), 'Do not lose me');
  });

  it('sends with screenshots leave nothing of the screen behind', async () => {
    const host = new FakeHost();
    const { page, context } = await env.openApp(host);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const sample = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
      return { nodes: get('Nodes'), listeners: get('JSEventListeners') };
    };
    const png = await pngOf(page, 400, 300);
    const onHome = [];
    for (let round = 0; round < 5; round++) {
      await openFromHome(page, 'help');
      await attach(page, png);
      await page.getByRole('textbox', { name: 'Message' }).fill(`round ${round}`);
      await page.getByRole('button', { name: 'Send' }).click();
      await until(async () => (await page.getByRole('img', { name: 'Selected screenshot' }).count()) === 0, { what: 'the send' });
      await page.locator('[data-test=support-message]', { hasText: `round ${round}` }).getByRole('button', { name: 'Open screenshot' }).waitFor();
      await back(page);
      onHome.push(await sample());
    }
    // Home is the same after every round: what the help desk left behind would add up here
    const [first, last] = [onHome[1], onHome.at(-1)];
    assert.ok(last.nodes - first.nodes <= 15, `nodes on Home grew: ${JSON.stringify(onHome)}`);
    assert.ok(last.listeners - first.listeners <= 3, `listeners on Home grew: ${JSON.stringify(onHome)}`);
  });
});
