import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// The bridge module alone, as one ES module, for the desktop tests that drive the program's
// real web views with test pages (desktop/tests/desktop). Not part of the embedded pages.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: resolve(import.meta.dirname, 'dist-test'),
    emptyOutDir: true,
    target: 'es2022',
    minify: false,
    lib: { entry: resolve(import.meta.dirname, 'src/bridge/index.ts'), formats: ['es'], fileName: () => 'bridge.js' },
  },
});
