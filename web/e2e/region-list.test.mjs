// The region list when the panel stalls on it or answers it with something that is no list.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const ACCOUNT = '/client-portal';

describe('the region list', () => {
  const env = environmentForSuite();

  it('a server list sent as an HTML page says the panel\'s answer could not be read', async () => {
    await env.panel.script({
      method: 'GET',
      path: `${ACCOUNT}/servers`,
      status: 200,
      headers: { 'content-type': 'text/html; charset=utf-8' },
      bodyText: '<!DOCTYPE html><html><head><title>Gateway</title></head><body><h1>Please wait</h1></body></html>',
      persistent: true,
    });
    const { page, errors } = await env.openApp(new FakeHost());
    await page.locator('.home').waitFor();
    const toast = page.locator('.toast');
    await toast.waitFor({ timeout: 15_000 });
    assert.equal(await toast.locator('.tt').textContent(), "Couldn't load regions");
    assert.equal(await toast.locator('.tb').textContent(), "The panel's answer could not be read. Try again in a moment.");
    assert.deepEqual(errors, []);
  });

  it('a click after the panel answers again asks for the list again instead of joining the stalled request', async () => {
    // the start's listing gets no answer
    await env.panel.script({ method: 'GET', path: `${ACCOUNT}/servers`, delayMs: 600_000, drop: true });
    const { page, errors } = await env.openApp(new FakeHost());
    const sent = [];
    const answered = [];
    page.on('request', (request) => sent.push(new URL(request.url()).pathname));
    page.on('requestfinished', (request) => answered.push(new URL(request.url()).pathname));
    await page.locator('.home').waitFor();
    await until(async () => (await env.panel.requests(`${ACCOUNT}/servers`)).length >= 1, { what: 'the start asking for the list' });
    // the listing has waited for longer than one on its way would
    await new Promise((resolve) => setTimeout(resolve, 3500));
    // the panel answers the page again: Settings and back to Home read the plan anew
    const mark = answered.length;
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('.home').waitFor();
    await until(() => answered.slice(mark).some((path) => path === `${ACCOUNT}/subscription`), { what: 'a plan read answered' });
    await page.getByTestId('region-pill').click();
    const picker = page.getByRole('dialog', { name: 'Choose your server' });
    // well within the stalled request's 20 s
    await until(async () => (await picker.locator('.picker-item').count()) >= 2, { what: `the regions listed: ${JSON.stringify(sent.filter((p) => p.startsWith(ACCOUNT)))} answered ${JSON.stringify(answered.filter((p) => p.startsWith(ACCOUNT)))}`, timeoutMs: 10_000 });
    assert.ok(sent.filter((path) => path === `${ACCOUNT}/servers`).length >= 2, 'the list asked again');
    assert.equal(await page.locator('.toast').count(), 0, 'no failure told');
    assert.deepEqual(errors, []);
  });
});
