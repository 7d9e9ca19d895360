// The voice-activity model's cost per 30 ms frame in Debian's chromium, with one WebAssembly
// thread as in the engine page. Not run by CI: `npm run bench:vad [frames]`.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { launchBrowser, openPage, serveDist } from '../browser/harness.mjs';

const frames = Number(process.argv[2] ?? 2000);
const out = mkdtempSync(join(tmpdir(), 'mivona-vad-bench-'));
try {
  await build({ configFile: resolve(import.meta.dirname, 'vite.config.ts'), build: { outDir: out } });
  const server = await serveDist(out);
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, server.origin, 'vad.html');
    await page.waitForFunction(() => typeof window.runVadBench === 'function');
    const r = await page.evaluate((n) => window.runVadBench(n), frames);
    const f = (ms) => ms.toFixed(3);
    console.log(`silero v5, ${r.frames} frames of 30 ms, 1 thread: mean ${f(r.meanMs)} ms, p50 ${f(r.p50Ms)} ms, p95 ${f(r.p95Ms)} ms, max ${f(r.maxMs)} ms per frame`);
    console.log(`real-time factor ${(r.meanMs / 30).toFixed(4)}`);
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
