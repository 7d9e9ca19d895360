// Speaker separation's cost per minute of audio with one WebAssembly thread, as in the engine
// page (Debian's chromium): the turn search, the embeddings with their log-mel features, and
// the final clustering, over a minute of espeak-ng speech in two voices. The speaker models
// are the test stand-ins (desktop/tests/fixtures/voices/make_voice_models.py), whose own
// compute is tiny: the figure is the page's share, not the published models' inference.
// Not run by CI: `npm run bench:voices [-- minutes]`.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { installBridgeStub, launchBrowser, openPage, serveDist } from '../browser/harness.mjs';

const RATE = 16000;
const minutes = Number(process.argv.slice(2).find((a) => /^\d+(\.\d+)?$/.test(a)) ?? 1);
const work = mkdtempSync(join(tmpdir(), 'mivona-voices-bench-'));
const sentences = [
  'The meeting starts at nine and we will talk about the budget for next year.',
  'I think we should hire two more engineers before the summer.',
  'Please send me the notes after the call so I can read them tonight.',
  'That works for me, and I will book the room for Thursday.',
];
const voices = [['-v', 'en+m3', '-p', '10'], ['-v', 'en+f4', '-p', '90']];
function speech(text, voice, n) {
  const name = join(work, `clip${n}`);
  execFileSync('espeak-ng', ['-w', `${name}.wav`, ...voice, text]);
  execFileSync('sox', [`${name}.wav`, '-r', String(RATE), '-c', '1', '-e', 'floating-point', '-b', '32', '-t', 'raw', `${name}.f32`]);
  const b = readFileSync(`${name}.f32`);
  return Array.from(new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength)));
}
try {
  const out = join(work, 'dist');
  await build({ configFile: resolve(import.meta.dirname, '../browser/voices/vite.config.ts'), build: { outDir: out } });
  renameSync(join(out, 'voices.html'), join(out, 'engine.html'));
  execFileSync('/usr/bin/python3', [resolve(import.meta.dirname, '../../../tests/fixtures/voices/make_voice_models.py'), join(work, 'models')]);
  const clips = [];
  for (let i = 0; i < sentences.length * 2; i++) clips.push(speech(sentences[i % sentences.length], voices[i % 2], i));
  // Utterances back to back until the wanted length, each at its start in ms.
  const utterances = [];
  let at = 0;
  for (let i = 0; at < minutes * 60 * RATE; i++) {
    const clip = clips[i % clips.length];
    utterances.push([Math.round(at / 16), clip]);
    at += clip.length + RATE / 2;
  }
  const models = Object.fromEntries(['embedding', 'segmentation'].map((n) => [n, Array.from(readFileSync(join(work, 'models', `${n}.onnx`)))]));
  const core = (m) => {
    window.__bridge.handlers.get_voice_model = ({ name }) => Uint8Array.from(m[name]).buffer;
    window.__bridge.handlers.speaker_hints = () => [];
  };
  const server = await serveDist(out);
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, server.origin, 'engine.html', `(${installBridgeStub})(); (${core})(${JSON.stringify(models)});`);
    await page.waitForFunction(() => typeof window.separate === 'function');
    const t0 = Date.now();
    const r = await page.evaluate(([u]) => window.separate('bench', u), [utterances]);
    const wall = Date.now() - t0;
    const audioMin = at / RATE / 60;
    const per = (ms) => (ms / audioMin).toFixed(0);
    console.log(`chromium, 1 thread, stand-in speaker models: ${utterances.length} utterances, ${audioMin.toFixed(2)} min of audio: ` +
      `turn search ${per(r.ms.turns)} ms, embeddings ${per(r.ms.embeddings)} ms, final clustering ${per(r.ms.finish)} ms ` +
      `per minute of audio (wall ${per(wall)} ms per minute, samples handed over included)`);
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
