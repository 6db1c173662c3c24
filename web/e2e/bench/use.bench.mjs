// Benchmark (not a test): the page's heap over the desktop soak's ordinary use, at a fast pace. Each
// round clicks the switch (a connect, then a disconnect) and visits one screen in turn (help desk,
// settings, plans), with the tunnel service's statuses and traffic every 3 s. Every third round
// collects garbage and prints the JS heap, DOM nodes and listeners; heap snapshots after round 9
// and at the end go to the folder in USE_SNAPSHOTS, when set, to compare what grew.
//   node e2e/bench/use.bench.mjs [rounds = 30]
//   PROBE_SCREENS="help" (screens visited; empty for none), PROBE_TOGGLE=0 (no clicks on the switch)
import { FakeHost } from '../fakeHost.mjs';
import { startEnvironment, until } from '../harness.mjs';
import { openFromHome } from '../screens.mjs';

const rounds = Number(process.argv[2] ?? 30);
const env = await startEnvironment();
const host = new FakeHost({ tunnelDelayMs: 50 });
try {
  const { page, context } = await env.openApp(host);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { heapKiB: Math.round(get('JSHeapUsedSize') / 1024), nodes: get('Nodes'), listeners: get('JSEventListeners') };
  };
  await page.locator('.home').waitFor();
  await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { timeoutMs: 30000, what: 'regions' });
  const status = () => page.getByTestId('status-text').textContent();
  let rx = 0;
  const beat = setInterval(() => {
    rx += 250_000;
    void host.emit('tunnel:state', host.snapshot);
    void host.emit('tunnel:stats', { rx_bytes: rx, tx_bytes: rx / 4, rtt_ms: 20 });
  }, 3000);
  const screens = (process.env.PROBE_SCREENS ?? 'help settings plans').split(' ').filter(Boolean);
  const snap = async (file) => {
    await cdp.send('HeapProfiler.collectGarbage');
    const chunks = [];
    const onChunk = (e) => chunks.push(e.chunk);
    cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
    await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
    cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
    (await import('node:fs')).writeFileSync(file, chunks.join(''));
  };
  for (let round = 0; round <= rounds; round++) {
    if (round % 3 === 0) console.log(JSON.stringify({ round, ...(await sample()) }));
    if (process.env.USE_SNAPSHOTS && (round === 9 || round === rounds)) await snap(`${process.env.USE_SNAPSHOTS}/heap-${round}.heapsnapshot`);
    if (round === rounds) break;
    if (process.env.PROBE_TOGGLE !== '0') {
      const want = (await status()) === 'Connected' ? 'Disconnected' : 'Connected';
      await page.getByTestId('connect-toggle').click();
      await until(async () => (await status()) === want, { timeoutMs: 30000, what: want });
    }
    if (screens.length) {
      await openFromHome(page, screens[round % screens.length]);
      await page.waitForTimeout(1500);
      await page.getByRole('button', { name: /^(Back|Home)$/ }).first().click();
      await page.locator('.home').waitFor();
    }
    await page.waitForTimeout(1000);
  }
  clearInterval(beat);
} finally {
  host.stop();
  await env.close();
}
