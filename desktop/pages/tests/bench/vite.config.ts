import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import { sileroModel } from '../../plugins/sileroModel';

// Builds the benchmark page alone, with the model and runtime assets the engine page gets.
export default defineConfig({
  root: import.meta.dirname,
  base: '/',
  plugins: [sileroModel()],
  logLevel: 'warn',
  build: { target: 'es2022', emptyOutDir: true, rollupOptions: { input: resolve(import.meta.dirname, 'vad.html') } },
});
