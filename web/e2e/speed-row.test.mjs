// Home's speed row with the service's traffic samples every 3 s: the rate between two samples
// shows until the next one. The page's clock stands still between the walk's steps, so the
// samples arrive exactly 3 s apart on it, however busy the machine is.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost } from './fakeHost.mjs';
import { environmentForSuite, until } from './harness.mjs';

const statusText = (page) => page.getByTestId('status-text').textContent();
const speed = async (page) => ({
  up: Number(await page.getByTestId('speed-up').textContent()),
  down: Number(await page.getByTestId('speed-down').textContent()),
});

class ClockHost extends FakeHost {
  async attach(context) {
    await super.attach(context);
    await context.clock.install();
  }
}

describe('the speed row', () => {
  const env = environmentForSuite();

  it('samples every 3 s: never 0.00 between two rising samples, the real rate within 5 %, 0.00 at once on a disconnect', async () => {
    const host = new ClockHost();
    const { page, errors } = await env.openApp(host);
    await page.locator('.home').waitFor();
    await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { what: 'the regions listed' });
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await statusText(page)) === 'Connected', { what: 'connected' });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);

    // 2 MB received and 1 MB sent every 3 s: 5.33 and 2.67 Mbps
    const real = { up: (1_000_000 * 8) / 3 / 1e6, down: (2_000_000 * 8) / 3 / 1e6 };
    const readings = [];
    for (let sample = 0; sample < 5; sample++) {
      await host.emit('tunnel:stats', { rx_bytes: 50_000_000 + sample * 2_000_000, tx_bytes: 9_000_000 + sample * 1_000_000, rtt_ms: 20 });
      // read every 0.5 s of the page's time until the next sample
      for (let step = 0; step < 6; step++) {
        await page.clock.runFor(500);
        readings.push({ sample, step, ...(await speed(page)) });
      }
    }
    const told = JSON.stringify(readings);
    for (const reading of readings.filter((r) => r.sample >= 1)) {
      for (const way of ['up', 'down']) {
        assert.ok(Math.abs(reading[way] - real[way]) <= real[way] * 0.05, `${way} ${reading[way]} at sample ${reading.sample}: ${told}`);
      }
    }

    // no sample for more than two periods: nothing is flowing as far as the page knows
    await page.clock.runFor(4000);
    assert.deepEqual(await speed(page), { up: 0, down: 0 });
    await host.emit('tunnel:stats', { rx_bytes: 70_000_000, tx_bytes: 19_000_000, rtt_ms: 20 });
    await page.clock.runFor(3000);
    await host.emit('tunnel:stats', { rx_bytes: 72_000_000, tx_bytes: 20_000_000, rtt_ms: 20 });
    await page.clock.runFor(500);
    assert.ok((await speed(page)).down > 0);
    // a disconnect shows 0.00 as soon as the page knows of it, before any tick
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await statusText(page)) !== 'Connected', { what: 'the disconnect begun' });
    assert.deepEqual(await speed(page), { up: 0, down: 0 });
    assert.deepEqual(errors, []);
  });
});
