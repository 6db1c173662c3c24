/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The panel origin is fixed at build time, from the same file the C++ build reads.
function panelOrigin(): string {
  const fromEnv = process.env.TESSALINE_PANEL_ORIGIN?.trim();
  if (fromEnv) return fromEnv;
  const file = fileURLToPath(new URL('../panel-origin.txt', import.meta.url));
  return readFileSync(file, 'utf8').trim();
}

export default defineConfig({
  // Relative asset URLs: the desktop program serves these files from its own URI scheme.
  base: './',
  plugins: [vue()],
  define: {
    __PANEL_ORIGIN__: JSON.stringify(panelOrigin()),
  },
  resolve: {
    alias: {
      '@tessaline/core': fileURLToPath(new URL('./src/core/index.ts', import.meta.url)),
      '@app': fileURLToPath(new URL('./src/app', import.meta.url)),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2022',
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // each test file loads a fresh copy of the client core; that alone can take seconds on a loaded machine
    testTimeout: 20_000,
  },
});
