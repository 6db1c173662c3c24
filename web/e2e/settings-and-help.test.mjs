import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';
import { jpegSize, openFromHome, signedInUserId } from './screens.mjs';

describe('settings and help desk', () => {
  const env = environmentForSuite();

  it('settings: defaults, a DNS choice that is stored, and the recovery code', async () => {
    const host = new FakeHost();
    const { page, context, errors, offMachineRequests } = await env.openApp(host);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.site.url });
    await signedInUserId(host);
    await openFromHome(page, 'settings');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();

    assert.match(await page.getByRole('button', { name: /^Protocol/ }).textContent(), /AUTO/);
    const dnsRow = page.getByRole('button', { name: /^DNS server/ });
    assert.match(await dnsRow.textContent(), /Server DNS/);
    const switches = ['DNS leak protection', 'Auto-connect on launch', 'Reconnect on network change'];
    const states = [];
    for (const name of switches) states.push(await page.getByRole('switch', { name }).isChecked());
    assert.deepEqual(states, [true, false, true]);

    await dnsRow.click();
    const picker = page.getByRole('dialog', { name: 'DNS server' });
    await picker.getByRole('button', { name: /^Quad9/ }).click();
    await picker.waitFor({ state: 'detached' });
    assert.match(await dnsRow.textContent(), /Quad9/);
    await until(() => JSON.parse(host.store.get('zvk.settings') ?? '{}').dns === 'quad9', { what: 'the stored DNS choice' });
    assert.equal('autostart' in JSON.parse(host.store.get('zvk.settings')), false);

    await page.getByRole('button', { name: 'Show recovery code' }).click();
    const field = page.getByRole('textbox', { name: 'Saved recovery code' });
    assert.equal(await field.inputValue(), host.store.get('zvk.autoRecoveryCode'));
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByText('Recovery code copied.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), host.store.get('zvk.autoRecoveryCode'));

    host.store.delete('zvk.autoRecoveryCode');
    await page.getByRole('button', { name: 'Show recovery code' }).click();
    await page.getByText('Recovery code unavailable. Contact Help Desk.').waitFor();
    assert.equal(await field.count(), 0);
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });

  it('keyboard only: the protocol picker takes the focus and gives it back to its row', async () => {
    const host = new FakeHost();
    const { page, errors } = await env.openApp(host);
    await signedInUserId(host);
    await openFromHome(page, 'settings');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    // the sheet or dialog around the focus (else the page) and the name of the focused row
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        if (!active || active === document.body) return 'page';
        const where = active.closest('[role=dialog]')?.getAttribute('aria-label') ?? 'page';
        const name = active.getAttribute('aria-label') || (active.querySelector('.picker-label, .label') ?? active).textContent.trim();
        return `${where}: ${name}`;
      });

    const row = page.getByRole('button', { name: /^Protocol/ });
    await row.focus();
    await page.keyboard.press('Enter');
    const picker = page.getByRole('dialog', { name: 'Protocol' });
    await picker.waitFor();
    assert.equal(await focused(), 'Protocol: Protocol', 'the sheet has the focus');
    const path = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      path.push(await focused());
    }
    assert.deepEqual(path, ['Protocol: Automatic', 'Protocol: WireGuard', 'Protocol: AmneziaWG']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await picker.waitFor({ state: 'detached' });
    assert.match(await row.textContent(), /WG$/);
    await until(() => JSON.parse(host.store.get('zvk.settings') ?? '{}').protocol === 'wg', { what: 'the stored protocol' });
    assert.equal(await focused(), 'page: Protocol', 'the row has the focus back');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'page: DNS server', 'the next Tab goes on from the row');
    assert.deepEqual(errors, []);
  });

  it('help desk: the empty thread, an optimistic send, a failed reply and a scaled screenshot', async () => {
    const host = new FakeHost();
    const { page, errors, offMachineRequests } = await env.openApp(host);
    await signedInUserId(host);
    await openFromHome(page, 'help');
    await page.getByText("Send us a message and we'll reply right here.").waitFor();

    // a slow send shows the message before the server has it
    await env.panel.script({ method: 'POST', path: '/client-portal/support/send', delayMs: 1500, passThrough: true });
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Hello <b>there</b>');
    await box.press('Enter');
    await page.locator('[data-test=support-message]', { hasText: 'Hello <b>there</b>' }).waitFor();
    assert.equal(await box.inputValue(), '');
    const [sent] = await until(() => env.panel.requests('/client-portal/support/send').then((r) => r.length && r), {
      what: 'the send',
    });
    assert.deepEqual(sent.body, { subject: 'Mobile chat', message: 'Hello <b>there</b>' });
    assert.equal(await page.locator('.bubble b').count(), 0, 'a message is text, never markup');

    await env.panel.script({ method: 'POST', path: '/client-portal/support/*/reply', status: 500, body: { detail: 'down' } });
    await until(async () => (await env.panel.requests('/client-portal/support/messages')).length >= 2, { what: 'the reload after the send' });
    await box.fill('Second one');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('Message was not sent. Check your connection and try again.').waitFor();
    assert.equal(await box.inputValue(), 'Second one');
    assert.equal(await page.locator('[data-test=support-message]', { hasText: 'Second one' }).count(), 0);

    // an 800×4000 PNG goes out as a 320×1600 JPEG
    const png = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 800;
      canvas.height = 4000;
      const g = canvas.getContext('2d');
      g.fillStyle = '#4f46e5';
      g.fillRect(0, 0, 800, 4000);
      return canvas.toDataURL('image/png').split(',')[1];
    });
    await box.fill('');
    await page.getByRole('button', { name: 'Attach screenshot' }).waitFor();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Attach screenshot' }).click()]);
    await chooser.setFiles({ name: 'shot.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    await page.getByRole('img', { name: 'Selected screenshot' }).waitFor();
    await page.getByRole('button', { name: 'Send' }).click();
    const reply = await until(
      () => env.panel.requests('/client-portal/support/*/reply').then((r) => r.find((x) => x.body?.image)),
      { what: 'the reply with the screenshot' },
    );
    assert.equal(reply.body.message, 'Screenshot');
    assert.deepEqual(jpegSize(Buffer.from(reply.body.image.data_base64, 'base64')), { width: 320, height: 1600 });
    await page.getByRole('button', { name: 'Open screenshot' }).waitFor();
    assert.deepEqual(errors, []);
    assert.deepEqual(offMachineRequests(), []);
  });
});
