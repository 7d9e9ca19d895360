import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Builds the speaker-separation page alone, with the runtime assets the engine page gets.
export default defineConfig({
  root: import.meta.dirname,
  base: '/',
  logLevel: 'warn',
  build: { target: 'es2022', emptyOutDir: true, rollupOptions: { input: resolve(import.meta.dirname, 'voices.html') } },
});
