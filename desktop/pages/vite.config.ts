import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import { sileroModel } from './plugins/sileroModel';

// Five pages, one per window, built into ../dist, which the program embeds.
const pages = ['index', 'indicator', 'engine', 'debug', 'meeting-prompt'];

export default defineConfig({
  base: '/',
  publicDir: 'public',
  plugins: [sileroModel()],
  build: {
    outDir: resolve(__dirname, '../dist'),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(__dirname, `${p}.html`)])),
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'plugins/**/*.test.ts'],
    environment: 'node',
  },
});
