// The built engine page in chromium with the real Silero model: spoken audio (espeak-ng) fed as
// the core's frames becomes one utterance for the recogniser, then partial and final results.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installBridgeStub, launchBrowser, openPage, serveDist } from './harness.mjs';

const RATE = 16000;
let server;
let browser;
let work;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'mivona-engine-'));
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

function speech(text) {
  const wav = join(work, 'speech.wav');
  const raw = join(work, 'speech.f32');
  execFileSync('espeak-ng', ['-w', wav, text]);
  execFileSync('sox', [wav, '-r', String(RATE), '-c', '1', '-e', 'floating-point', '-b', '32', '-t', 'raw', raw]);
  const b = readFileSync(raw);
  return new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength));
}

// Quiet noise rather than digital silence, so that every stretch of the stream is unique and a
// transcribed piece can be located in it.
function noise(samples, seed) {
  const out = new Float32Array(samples);
  let x = seed;
  for (let i = 0; i < samples; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    out[i] = (x / 2147483648 - 0.5) * 0.002;
  }
  return out;
}

function locate(haystack, needle) {
  outer: for (let i = 0; i + needle.length <= haystack.length; i++) {
    for (let k = 0; k < needle.length; k++) if (Math.fround(haystack[i + k]) !== Math.fround(needle[k])) continue outer;
    return i;
  }
  return -1;
}

// Records what the engine page asks of the core; `transcribe` answers "t1", "t2", ... so the
// final text tells which calls were committed utterances.
function engineCore() {
  window.__transcribed = [];
  window.__bridge.handlers.transcribe = (body) => {
    const samples = new Float32Array(body);
    window.__transcribed.push({ length: samples.length, head: Array.from(samples.subarray(0, 32)) });
    return `t${window.__transcribed.length}`;
  };
  // Interim pieces of a growing utterance: key, offset and length of each.
  window.__interims = [];
  window.__bridge.handlers.transcribe_interim = (body) => {
    const view = new DataView(body);
    window.__interims.push({ key: view.getUint32(0, true), offset: view.getUint32(4, true), length: (body.byteLength - 8) / 4 });
    return `i${window.__interims.length}`;
  };
  window.__feed = (samples, chunk, ms) =>
    new Promise((done) => {
      let at = 0;
      const timer = setInterval(() => {
        const piece = samples.slice(at, at + chunk);
        at += chunk;
        const frame = new ArrayBuffer(4 + piece.length * 4);
        new DataView(frame).setUint32(0, 0, true);
        new Float32Array(frame, 4).set(piece);
        window.__bridge.deliver(window.__channel(), frame);
        if (at >= samples.length) {
          clearInterval(timer);
          done();
        }
      }, ms);
    });
  window.__channel = () => window.__bridge.calls.find((c) => c.command === 'attach_engine')?.args.channel.__channel__
    ?? JSON.parse(JSON.stringify(window.__bridge.calls.find((c) => c.command === 'attach_engine').args.channel)).__channel__;
}

test('spoken words followed by silence become one utterance, partial results and one final result', async () => {
  const words = speech('The quick brown fox jumps over the lazy dog.');
  const loud = words.map((v, i) => (Math.abs(v) > 0.02 ? i : -1)).filter((i) => i >= 0);
  const lead = noise(RATE / 2, 7);
  const signal = new Float32Array(lead.length + words.length + 2 * RATE);
  signal.set(lead);
  const hiss = noise(words.length, 11);
  signal.set(words.map((v, i) => v + hiss[i]), lead.length);
  signal.set(noise(2 * RATE, 13), lead.length + words.length);
  const speechStart = lead.length + loud[0];
  const speechEnd = lead.length + loud[loud.length - 1];

  const requests = [];
  const { page, errors, context } = await openPage(
    browser,
    server.origin,
    'engine.html',
    `(${installBridgeStub})(); (${engineCore})();`,
  );
  page.on('request', (r) => requests.push(r.url()));
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'attach_engine'), null, { timeout: 60_000 });

  await page.evaluate(() =>
    window.__bridge.deliver(window.__channel(), { type: 'start', id: 7, commands: null, cleanup: [], vocabulary: [], layers: {} }),
  );
  await page.evaluate(([s]) => window.__feed(Float32Array.from(s), 1600, 100), [Array.from(signal)]);
  await page.evaluate(() => window.__bridge.deliver(window.__channel(), { type: 'stop', id: 7, cleanup: false }));
  await page.waitForFunction(
    () => window.__bridge.calls.some((c) => c.command === 'dictation_event' && c.args.event.type === 'final'),
    null,
    { timeout: 60_000 },
  );

  const { calls, transcribed } = await page.evaluate(() => ({
    calls: JSON.parse(JSON.stringify(window.__bridge.calls)),
    transcribed: window.__transcribed,
  }));
  const events = calls.filter((c) => c.command === 'dictation_event');
  assert.ok(events.every((c) => c.args.id === 7));
  const kinds = events.map((c) => c.args.event.type);
  assert.deepEqual(kinds.filter((k) => k === 'speech').length >= 2, true, kinds.join());
  assert.equal(events.find((c) => c.args.event.type === 'speech').args.event.speaking, true);
  assert.ok(kinds.includes('partial'), kinds.join());
  assert.deepEqual(kinds.filter((k) => k === 'final'), ['final']);
  assert.equal(kinds.at(-1), 'final');

  const final = events.at(-1).args.event;
  assert.match(final.text, /^t\d+$/, 'exactly one committed utterance');
  assert.equal(final.epoch, 0);
  assert.equal(final.stages[0].label, 'Transcribed');
  const utterance = transcribed[Number(final.text.slice(1)) - 1];
  const start = locate(signal, utterance.head);
  assert.ok(start >= 0, 'the utterance is a stretch of the fed audio');
  const end = start + utterance.length;
  // Bounds: the speech with the 200 ms pads, give or take a few frames of detection.
  assert.ok(start > speechStart - 0.5 * RATE && start <= speechStart, `start ${start} vs speech at ${speechStart}`);
  assert.ok(end >= speechEnd && end < speechEnd + 0.9 * RATE, `end ${end} vs speech until ${speechEnd}`);

  const lastPartial = events.filter((c) => c.args.event.type === 'partial').at(-1).args.event;
  assert.equal(lastPartial.committed, final.text);

  assert.deepEqual(requests.filter((u) => !u.startsWith(server.origin)), [], 'nothing is fetched from elsewhere');
  assert.deepEqual(calls.filter((c) => c.command === 'engine_log' && c.args.level !== 'info'), [], 'nothing went wrong');
  assert.deepEqual(errors, []);
  await context.close();
});

// The two tracks of a meeting under their own tags: the microphone track speaks, the other
// participants' track only hisses. Each track has detection of its own, so only the first
// gives utterances; while it speaks its interim text is broadcast.
test('a recording track that speaks gives interim text and an utterance; a quiet one gives none', async () => {
  const words = speech('The quick brown fox jumps over the lazy dog.');
  const signal = new Float32Array(RATE / 2 + words.length + 2 * RATE);
  signal.set(noise(RATE / 2, 7));
  const hiss = noise(words.length, 11);
  signal.set(words.map((v, i) => v + hiss[i]), RATE / 2);
  signal.set(noise(2 * RATE, 13), RATE / 2 + words.length);
  const quiet = noise(signal.length, 17);

  const { page, errors, context } = await openPage(
    browser,
    server.origin,
    'engine.html',
    `(${installBridgeStub})(); (${engineCore})();
     window.__emitted = [];
     window.__MIVONA_TEST_BRIDGE__.emit = (event, payload) => window.__emitted.push({ event, payload });
     window.__bridge.handlers.get_voice_model = () => Promise.reject('speaker models are missing');
     window.__feedTracks = (tracks, chunk, ms) =>
       new Promise((done) => {
         let at = 0;
         const timer = setInterval(() => {
           for (const [tag, samples] of tracks) {
             const piece = samples.slice(at, at + chunk);
             const frame = new ArrayBuffer(4 + piece.length * 4);
             new DataView(frame).setUint32(0, tag, true);
             new Float32Array(frame, 4).set(piece);
             window.__bridge.deliver(window.__channel(), frame);
           }
           at += chunk;
           if (at >= tracks[0][1].length) {
             clearInterval(timer);
             done();
           }
         }, ms);
       });`,
  );
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'attach_engine'), null, { timeout: 60_000 });
  await page.evaluate(() =>
    window.__bridge.deliver(window.__channel(), {
      type: 'recordingStart',
      id: '1700000000000',
      tracks: [{ tag: 3, speaker: 'you' }, { tag: 4, speaker: 'others' }],
      vocabulary: ['Mivona'],
    }),
  );
  await page.evaluate(
    ([you, others]) => window.__feedTracks([[3, Float32Array.from(you)], [4, Float32Array.from(others)]], 1600, 100),
    [Array.from(signal), Array.from(quiet)],
  );
  await page.evaluate(() => window.__bridge.deliver(window.__channel(), { type: 'recordingStop', id: '1700000000000' }));
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.command === 'recording_event'), null, { timeout: 60_000 });

  const { calls, emitted, interims } = await page.evaluate(() => ({
    calls: JSON.parse(JSON.stringify(window.__bridge.calls)),
    emitted: window.__emitted,
    interims: window.__interims,
  }));
  const events = calls.filter((c) => c.command === 'recording_event');
  assert.equal(events.length, 1, JSON.stringify(events));
  const { id, speaker, segment } = events[0].args;
  assert.deepEqual([id, speaker], ['1700000000000', 'you']);
  assert.match(segment.text, /^t\d+$/);
  // The words start half a second in and last about as long as espeak-ng spoke them.
  assert.ok(segment.startMs >= 300 && segment.startMs <= 900, `start ${segment.startMs}`);
  assert.ok(segment.endMs - segment.startMs > (words.length / RATE) * 1000 * 0.6, `end ${segment.endMs}`);

  const partials = emitted.filter((e) => e.event === 'recording-partial');
  assert.ok(partials.length >= 1, 'interim text while the words were spoken');
  for (const p of partials) {
    assert.deepEqual([p.payload.id, p.payload.speaker, p.payload.startMs], ['1700000000000', 'you', segment.startMs]);
  }
  // Each interim sent only the audio after the one before; the utterance was let go at its end.
  const pieces = interims.filter((i) => i.length > 0);
  assert.ok(pieces.length >= 1 && pieces[0].offset === 0, JSON.stringify(interims));
  for (let i = 1; i < pieces.length; i++) {
    assert.equal(pieces[i].key, pieces[0].key);
    assert.equal(pieces[i].offset, pieces[i - 1].offset + pieces[i - 1].length, JSON.stringify(interims));
    assert.ok(pieces[i].length <= RATE * 1.2, `an interim of ${pieces[i].length} samples`);
  }
  assert.deepEqual(interims.at(-1), { key: pieces[0].key, offset: 0, length: 0 });
  assert.deepEqual(errors, []);
  await context.close();
});
