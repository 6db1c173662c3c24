// Runs the browser tests with Node's test runner. The files are independent (each starts its own
// panel, site and browser on free ports), so several run at once: one more than the cores, since
// most walks wait on the panel or the page's timers, at most four. The files with the longest
// walks start first, so that none of them is left running alone at the end. The app is built
// once for all of them (appBuild.mjs).
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { PREBUILT_ENV, STAND_IN_ORIGIN, viteBuild } from './appBuild.mjs';

const LONGEST_FIRST = ['billing', 'stalled-sign-in', 'slow-service', 'purchase-held', 'kept-payment', 'connect-road', 'start-connect', 'connect', 'recovery-and-storage'];
const rank = (file) => {
  const at = LONGEST_FIRST.indexOf(file.replace(/\.test\.mjs$/, ''));
  return at < 0 ? LONGEST_FIRST.length : at;
};

const dir = fileURLToPath(new URL('.', import.meta.url));
const files = readdirSync(dir)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b))
  .map((f) => dir + f);
const concurrency = Math.min(4, availableParallelism() + 1);
const prebuilt = await viteBuild(STAND_IN_ORIGIN);
const result = spawnSync(process.execPath, ['--test', `--test-concurrency=${concurrency}`, ...files, ...process.argv.slice(2)], {
  stdio: 'inherit',
  env: { ...process.env, [PREBUILT_ENV]: prebuilt },
});
await rm(prebuilt, { recursive: true, force: true });
process.exit(result.status ?? 1);
