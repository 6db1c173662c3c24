// The built app the browser tests serve, with the panel origin fixed into it as the desktop build
// does. A run of every file builds once with a stand-in origin (run.mjs) and each file copies that
// build with its own panel's origin put in place of the stand-in; a file run alone builds its own.
import { cp, mkdtemp, readdir, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = fileURLToPath(new URL('..', import.meta.url));
export const STAND_IN_ORIGIN = 'http://panel-origin.e2e.invalid';
export const PREBUILT_ENV = 'TESSALINE_E2E_APP';

export async function viteBuild(panelOrigin) {
  const outDir = await mkdtemp(join(tmpdir(), 'tessaline-web-'));
  const { build } = await import('vite');
  process.env.TESSALINE_PANEL_ORIGIN = panelOrigin;
  await build({ root: webDir, configFile: join(webDir, 'vite.config.ts'), logLevel: 'error', build: { outDir, emptyOutDir: true } });
  return outDir;
}

async function copyWithOrigin(prebuilt, panelOrigin) {
  const outDir = await mkdtemp(join(tmpdir(), 'tessaline-web-'));
  await cp(prebuilt, outDir, { recursive: true });
  let found = 0;
  for (const entry of await readdir(outDir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !['.js', '.html'].includes(extname(entry.name))) continue;
    const file = join(entry.parentPath ?? entry.path, entry.name);
    const text = await readFile(file, 'utf8');
    if (!text.includes(STAND_IN_ORIGIN)) continue;
    found += 1;
    await writeFile(file, text.replaceAll(STAND_IN_ORIGIN, panelOrigin));
  }
  if (!found) throw new Error(`the prebuilt app in ${prebuilt} holds no stand-in origin`);
  return outDir;
}

export async function buildApp(panelOrigin) {
  const prebuilt = process.env[PREBUILT_ENV];
  return prebuilt ? copyWithOrigin(prebuilt, panelOrigin) : viteBuild(panelOrigin);
}
