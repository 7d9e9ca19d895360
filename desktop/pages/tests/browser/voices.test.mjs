// The engine page's speaker separation in chromium, with stand-ins for the two speaker models
// made at test time (the published models' inputs and outputs; see
// desktop/tests/fixtures/voices/make_voice_models.py) and espeak-ng voices of clearly
// different pitch: the voices come out as two speakers, reported with the clustering's method.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { installBridgeStub, launchBrowser, openPage, serveDist } from './harness.mjs';

const RATE = 16000;
const LOW = ['-v', 'en+m3', '-p', '10'];
const HIGH = ['-v', 'en+f4', '-p', '90'];
const MODELS = resolve(import.meta.dirname, '../../../tests/fixtures/voices/make_voice_models.py');
let work;
let server;
let browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'mivona-voices-'));
  const out = join(work, 'dist');
  await build({ configFile: resolve(import.meta.dirname, 'voices/vite.config.ts'), build: { outDir: out } });
  // Served as the engine page, so it runs under the engine page's content-security policy.
  renameSync(join(out, 'voices.html'), join(out, 'engine.html'));
  execFileSync('/usr/bin/python3', [MODELS, join(work, 'models')]);
  server = await serveDist(out);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

let clips = 0;
function speech(text, voice) {
  const name = join(work, `clip${clips++}`);
  execFileSync('espeak-ng', ['-w', `${name}.wav`, ...voice, text]);
  execFileSync('sox', [`${name}.wav`, '-r', String(RATE), '-c', '1', '-e', 'floating-point', '-b', '32', '-t', 'raw', `${name}.f32`]);
  const b = readFileSync(`${name}.f32`);
  return Array.from(new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength)));
}

// The page with a core that serves the model stand-ins, has no speaking hints and records
// what it is told.
async function separationPage() {
  const models = Object.fromEntries(
    ['embedding', 'segmentation'].map((n) => [n, Array.from(readFileSync(join(work, 'models', `${n}.onnx`)))]),
  );
  const core = (m) => {
    window.__bridge.handlers.get_voice_model = ({ name }) => Uint8Array.from(m[name]).buffer;
    window.__bridge.handlers.speaker_hints = () => [];
  };
  const opened = await openPage(browser, server.origin, 'engine.html', `(${installBridgeStub})(); (${core})(${JSON.stringify(models)});`);
  await opened.page.waitForFunction(() => typeof window.separate === 'function');
  return opened;
}

const voicesCall = (calls) => calls.find((c) => c.command === 'recording_voices').args;

test('a low and a high espeak-ng voice taking turns become two speakers', async () => {
  const utterances = [
    [0, speech('The meeting starts at nine and we will talk about the budget for next year.', LOW)],
    [6000, speech('I think we should hire two more engineers before the summer.', HIGH)],
    [12000, speech('Please send me the notes after the call so I can read them tonight.', LOW)],
    [18000, speech('That works for me, and I will book the room for Thursday.', HIGH)],
  ];
  const { page, errors, context } = await separationPage();
  const result = await page.evaluate(([u]) => window.separate('1712000000000', u), [utterances]);
  const calls = await page.evaluate(() => JSON.parse(JSON.stringify(window.__bridge.calls)));

  assert.deepEqual(calls.filter((c) => c.command === 'get_voice_model').map((c) => c.args.name), ['embedding', 'segmentation']);
  assert.deepEqual(calls.find((c) => c.command === 'speaker_hints').args, { id: '1712000000000', speaker: 'others' });
  const reported = voicesCall(calls);
  assert.equal(reported.id, '1712000000000');
  assert.equal(reported.speaker, 'others');
  assert.equal(reported.method, 'average-linkage cosine>=0.5 new>=1.5s fold<10s');
  const labels = new Map(reported.labels);
  assert.deepEqual([0, 6000, 12000, 18000].map((k) => labels.get(k)), [1, 2, 1, 2], JSON.stringify(reported.labels));
  assert.equal(new Set(reported.labels.map(([, l]) => l)).size, 2, JSON.stringify(reported.labels));
  // The provisional voices already told them apart as they came in.
  assert.deepEqual(result.utterances.map((u) => u.voice), [1, 2, 1, 2]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('one utterance in which a low voice hands over to a high one is cut at the silence between them', async () => {
  const low = speech('We should ship the new version on Monday morning.', LOW);
  const high = speech('Then I will tell the support team about it today.', HIGH);
  const gap = new Array(RATE * 0.6).fill(0);
  const both = [...low, ...gap, ...high];
  const sameVoice = [...low, ...gap, ...speech('Then I will tell the support team about it today.', LOW)];
  const { page, errors, context } = await separationPage();
  const result = await page.evaluate(([a, b]) => window.separate('7', [[0, a], [30000, b]]), [both, sameVoice]);

  const [handover, monologue] = result.utterances;
  assert.equal(handover.turns.length, 1, JSON.stringify(handover.turns));
  // Inside the silence, give or take the model's frame (270 samples) and espeak-ng's own tail.
  assert.ok(handover.turns[0] > low.length - RATE * 0.3 && handover.turns[0] < low.length + gap.length + RATE * 0.1,
    `turn at ${handover.turns[0]}, silence from ${low.length} to ${low.length + gap.length}`);
  assert.deepEqual(monologue.turns, [], 'the same voice on both sides of the silence is not cut');
  assert.deepEqual(errors, []);
  await context.close();
});
