// Benchmark (not a test): from the toggle's click to tunnel_install_config reaching the host,
// with the stand-in panel answering at once and 50 regions; prints the time and the panel
// requests of each connect.   node e2e/bench/connect.bench.mjs [rounds]
import { FakeHost } from '../fakeHost.mjs';
import { startEnvironment, until } from '../harness.mjs';

const rounds = Number(process.argv[2] ?? 6);
const env = await startEnvironment();
try {
  for (let i = 0; i < 47; i++) {
    await env.panel.control('POST', '/servers', { name: `bench-${i}`, display_name: `Bench ${i}`, location: `Bench City ${i}`, rtt_ms: 100 + i });
  }
  const host = new FakeHost({ tunnelDelayMs: 20 });
  const arrivals = [];
  const run = host.run.bind(host);
  host.run = (command, args) => {
    if (command === 'tunnel_install_config') arrivals.push(performance.now());
    return run(command, args);
  };
  const { page } = await env.openApp(host);
  await page.locator('.home').waitFor();
  await until(async () => (await page.locator('.region-country').textContent()) !== 'Select region', { timeoutMs: 20000, what: 'regions' });

  // let the start-up's probes finish so they are not counted with the first connect
  await page.waitForTimeout(2000);
  const status = () => page.getByTestId('status-text').textContent();
  const codes = ['FRANKFUR-1', 'NEWYORK-3'];
  const results = [];
  for (let round = 0; round < rounds; round++) {
    if (round > 0) {
      // alternate regions so each connect switches the slot
      await page.getByTestId('region-pill').click();
      await page.locator(`.picker-item[data-key="${codes[round % 2]}"]`).click();
      await page.waitForTimeout(300);
    }
    const { seq } = await env.panel.control('GET', '/requests?path=/none');
    const before = arrivals.length;
    const clicked = performance.now();
    await page.getByTestId('connect-toggle').click();
    await until(() => arrivals.length > before, { timeoutMs: 30000, what: 'the install call' });
    const ms = arrivals[before] - clicked;
    await until(async () => (await status()) === 'Connected', { timeoutMs: 30000, what: 'connected' });
    const requests = (await env.panel.control('GET', `/requests?since=${seq}&path=/client-portal/**`)).requests;
    const kinds = {};
    for (const r of requests) {
      const kind = `${r.method} ${r.path.replace(/\/\d+/g, '/{id}')}`;
      kinds[kind] = (kinds[kind] ?? 0) + 1;
    }
    results.push({ round, ms: Math.round(ms), requests: requests.length, kinds });
    await page.getByTestId('connect-toggle').click();
    await until(async () => (await status()) === 'Disconnected', { timeoutMs: 30000, what: 'disconnected' });
  }
  for (const r of results) console.log(JSON.stringify(r));
  const later = results.slice(1).map((r) => r.ms).sort((a, b) => a - b);
  console.log(`first connect: ${results[0].ms} ms; later connects: median ${later[Math.floor(later.length / 2)]} ms (min ${later[0]}, max ${later.at(-1)})`);
  host.stop();
} finally {
  await env.close();
}
