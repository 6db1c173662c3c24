// Benchmark (not a test): ordinary use for a long time, to see whether the page's memory grows.
// Connected, with the tunnel service's statuses and traffic every 3 s, a region switch every
// half minute and the help desk open (its 6 s polling) for a stretch of every minute, with a
// message and a screenshot sent through the attach button on each visit, the rest on Home (its
// unread-count polling). Every sample first collects garbage and then reads the
// JS heap, the DOM nodes and the event listeners of the page.
//   node e2e/bench/soak.bench.mjs [minutes = 30] [sample seconds = 60]
import { FakeHost } from '../fakeHost.mjs';
import { startEnvironment, until } from '../harness.mjs';

const minutes = Number(process.argv[2] ?? 30);
const sampleSeconds = Number(process.argv[3] ?? 60);
const env = await startEnvironment();
const host = new FakeHost({ tunnelDelayMs: 50 });
try {
  const { page, context } = await env.openApp(host);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return {
      heapMiB: Math.round((get('JSHeapUsedSize') / 1048576) * 100) / 100,
      nodes: get('Nodes'),
      listeners: get('JSEventListeners'),
      documents: get('Documents'),
    };
  };

  await page.locator('.home').waitFor();
  await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { timeoutMs: 30000, what: 'regions' });
  const status = () => page.getByTestId('status-text').textContent();
  await page.getByTestId('connect-toggle').click();
  await until(async () => (await status()) === 'Connected', { timeoutMs: 30000, what: 'connected' });

  // a help desk thread with a screenshot in it, so every visit shows an image
  const token = host.store.get('zvk.token');
  const jpeg = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 200;
    const g = canvas.getContext('2d');
    g.fillStyle = '#4f46e5';
    g.fillRect(0, 0, 320, 200);
    return canvas.toDataURL('image/jpeg', 0.8).split(',')[1];
  });
  const sent = await env.panel.api('POST', '/client-portal/support/send', { subject: 'Soak', message: 'with a screenshot', image: { data_base64: jpeg } }, { authorization: `Bearer ${token}` });
  console.log(`help desk thread with a screenshot: HTTP ${sent.status}`);

  // the tunnel service repeats its status and traffic every few seconds
  let rx = 0;
  const beat = setInterval(() => {
    rx += 250_000;
    void host.emit('tunnel:state', host.snapshot);
    void host.emit('tunnel:stats', { rx_bytes: rx, tx_bytes: rx / 4, rtt_ms: 20 });
  }, 3000);

  const codes = ['FRANKFUR-1', 'NEWYORK-3'];
  const samples = [{ minute: 0, ...(await sample()) }];
  console.log(JSON.stringify(samples[0]));
  const started = Date.now();
  let nextSample = started + sampleSeconds * 1000;
  let round = 0;
  while (Date.now() - started < minutes * 60_000) {
    round++;
    // a region switch while connected
    await page.getByTestId('region-pill').click();
    await page.locator(`.picker-item[data-key="${codes[round % 2]}"]`).click();
    await until(async () => (await status()) === 'Connected', { timeoutMs: 60000, what: 'connected after the switch' }).catch(() => {});
    await page.waitForTimeout(10_000);
    // the help desk for a while, then Home again
    await page.getByTestId('help-desk').click();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Attach screenshot' }).click()]);
    await chooser.setFiles({ name: 'shot.jpg', mimeType: 'image/jpeg', buffer: Buffer.from(jpeg, 'base64') });
    await page.getByRole('img', { name: 'Selected screenshot' }).waitFor();
    await page.getByRole('textbox', { name: 'Message' }).fill(`soak round ${round}`);
    await page.getByRole('button', { name: 'Send' }).click();
    await page.waitForTimeout(14_000);
    await page.getByRole('button', { name: /^(Back|Home)$/ }).first().click();
    await page.locator('.home').waitFor();
    await page.waitForTimeout(6_000);
    if (Date.now() >= nextSample) {
      const at = { minute: Math.round((Date.now() - started) / 6000) / 10, ...(await sample()) };
      samples.push(at);
      console.log(JSON.stringify(at));
      nextSample += sampleSeconds * 1000;
    }
  }
  clearInterval(beat);
  const first = samples[0];
  const settled = samples[Math.min(2, samples.length - 1)];
  const last = samples.at(-1);
  const growth = (a, b) => Math.round((b.heapMiB - a.heapMiB) * 100) / 100;
  console.log(`start: ${first.heapMiB} MiB heap, ${first.nodes} nodes, ${first.listeners} listeners`);
  console.log(`end after ${last.minute} min: ${last.heapMiB} MiB heap, ${last.nodes} nodes, ${last.listeners} listeners`);
  console.log(`growth: ${growth(first, last)} MiB in all; ${growth(settled, last)} MiB after minute ${settled.minute}; nodes ${last.nodes - settled.nodes}, listeners ${last.listeners - settled.listeners}`);
} finally {
  host.stop();
  await env.close();
}
