import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// The bridge module, and the page modules the desktop tests call in the program's real web
// views with test pages (desktop/tests/desktop), each as one ES module. Not part of the
// embedded pages.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: resolve(import.meta.dirname, 'dist-test'),
    emptyOutDir: true,
    target: 'es2022',
    minify: false,
    lib: {
      entry: {
        bridge: resolve(import.meta.dirname, 'src/bridge/index.ts'),
        transcript: resolve(import.meta.dirname, 'src/main/recordings/transcript.ts'),
        clipboard: resolve(import.meta.dirname, 'src/main/common/clipboard.ts'),
      },
      formats: ['es'],
      fileName: (_format, name) => `${name}.js`,
    },
  },
});
