// The voice-activity model's cost per 30 ms frame with one WebAssembly thread, as in the
// engine page: in Debian's chromium, and in WebKitGTK (the program's web view, through
// webkit_vad.py under xvfb-run) when `--webkit` is given. Not run by CI:
// `npm run bench:vad [-- frames] [--webkit]`.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { launchBrowser, openPage, serveDist } from '../browser/harness.mjs';

const args = process.argv.slice(2);
const frames = Number(args.find((a) => /^\d+$/.test(a)) ?? 2000);
const webkit = args.includes('--webkit');
const f = (ms) => ms.toFixed(3);
const report = (engine, r) =>
  console.log(`${engine}: silero v5, ${r.frames} frames of 30 ms, 1 thread: mean ${f(r.meanMs)} ms, p50 ${f(r.p50Ms)} ms, ` +
    `p95 ${f(r.p95Ms)} ms, max ${f(r.maxMs)} ms per frame (real-time factor ${(r.meanMs / 30).toFixed(4)})`);
const out = mkdtempSync(join(tmpdir(), 'mivona-vad-bench-'));
try {
  await build({ configFile: resolve(import.meta.dirname, 'vite.config.ts'), build: { outDir: out } });
  // Served as the engine page, so it runs under the engine page's content-security policy.
  renameSync(join(out, 'vad.html'), join(out, 'engine.html'));
  const server = await serveDist(out);
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, server.origin, 'engine.html');
    await page.waitForFunction(() => typeof window.runVadBench === 'function');
    report('chromium', await page.evaluate((n) => window.runVadBench(n), frames));
    if (webkit) {
      const script = resolve(import.meta.dirname, 'webkit_vad.py');
      // Asynchronously: this process serves the page the web view loads.
      const { stdout } = await promisify(execFile)('xvfb-run', ['-a', '/usr/bin/python3', script, `${server.origin}/engine.html`, String(frames)]);
      report('WebKitGTK', JSON.parse(stdout.trim().split('\n').at(-1)));
    }
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
