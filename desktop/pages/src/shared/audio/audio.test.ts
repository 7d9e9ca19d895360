import { describe, expect, it } from 'vitest';
import { PushSource } from './pushSource';
import { SampleBuffer } from './sampleBuffer';
import { createVadSegmenter, type SegmenterOptions } from './segmenter';
import { createSileroVad, type OrtRuntime, type OrtTensor } from './silero';
import { drain, levelFrames, levelVad, repeat, scriptedVad } from './testing';
import { FRAME_SAMPLES, type Chunk, type Segment } from './types';
import { readWav } from './wav';

const DICTATION: SegmenterOptions = {
  positiveSpeechThreshold: 0.5,
  negativeSpeechThreshold: 0.35,
  redemptionFrames: 14,
  minSpeechFrames: 3,
  maxDurationMs: 20_000,
};

// Runs scores through a segmenter, one frame per chunk as the streaming transcriber feeds it.
async function segment(scores: number[], options: SegmenterOptions = DICTATION) {
  const vad = scriptedVad(scores);
  const seg = createVadSegmenter(vad.factory, options);
  const out = drain(seg.readable);
  const w = seg.writable.getWriter();
  const samples = levelFrames(scores);
  for (let i = 0; i < scores.length; i++) {
    await w.write({
      data: samples.slice(i * FRAME_SAMPLES, (i + 1) * FRAME_SAMPLES),
      index: i,
      startOffsetMs: i * 30,
      durationMs: 30,
      recordingId: 'rec_t',
    });
  }
  await w.close();
  const { values, error } = await out;
  expect(error).toBeUndefined();
  return {
    segments: values.map((s: Segment) => ({ startMs: s.startOffsetMs, frames: s.durationMs / 30, index: s.segmentIndex })),
    raw: values,
    vad,
  };
}

describe('segmenter', () => {
  it.each([
    ['speech ends after 15 quiet frames, without them', [...repeat(0, 4), ...repeat(0.9, 5), ...repeat(0.1, 15), ...repeat(0, 5)], [{ startMs: 120, frames: 5, index: 0 }]],
    ['14 quiet frames are redeemed by speech', [...repeat(0.9, 5), ...repeat(0.1, 14), ...repeat(0.9, 2), ...repeat(0.1, 15)], [{ startMs: 0, frames: 21, index: 0 }]],
    ['a frame at 0.4 resets the quiet count', [...repeat(0.9, 5), ...repeat(0.1, 10), 0.4, ...repeat(0.1, 14), ...repeat(0.9, 1), ...repeat(0.1, 15)], [{ startMs: 0, frames: 31, index: 0 }]],
    ['a score of exactly 0.35 is not quiet', [...repeat(0.9, 3), ...repeat(0.35, 20), ...repeat(0.1, 15)], [{ startMs: 0, frames: 23, index: 0 }]],
    ['0.5 starts speech, 0.49 does not', [0.49, 0.49, 0.5, 0.4, 0.4, ...repeat(0.1, 15)], [{ startMs: 60, frames: 3, index: 0 }]],
    ['two speech frames are too few', [...repeat(0.9, 2), ...repeat(0.1, 15)], []],
    ['three speech frames make an utterance', [...repeat(0.9, 3), ...repeat(0.1, 15)], [{ startMs: 0, frames: 3, index: 0 }]],
    ['end of input while speaking keeps the held frames without the quiet tail', [...repeat(0.9, 6), ...repeat(0.1, 4)], [{ startMs: 0, frames: 6, index: 0 }]],
    ['segments are numbered in order, dropped ones take no number', [...repeat(0.9, 3), ...repeat(0.1, 15), ...repeat(0.9, 2), ...repeat(0.1, 15), ...repeat(0.9, 4), ...repeat(0.1, 15)], [{ startMs: 0, frames: 3, index: 0 }, { startMs: 1050, frames: 4, index: 1 }]],
  ])('%s', async (_, scores, expected) => {
    expect((await segment(scores)).segments).toEqual(expected);
  });

  it('uses a threshold of 0.5/0.35 with no redemption and no minimum by default', async () => {
    const { segments } = await segment([0.9, 0.1, 0.9, 0.9, 0.2], {});
    expect(segments).toEqual([{ startMs: 0, frames: 1, index: 0 }, { startMs: 60, frames: 2, index: 1 }]);
  });

  it('splits an utterance reaching 667 frames at its lowest frame, the last of equals, and goes on', async () => {
    const scores = repeat(0.9, 700);
    scores[100] = 0.6;
    scores[400] = 0.55;
    scores[500] = 0.55;
    const { segments, raw } = await segment([...scores, ...repeat(0.1, 15)]);
    expect(segments).toEqual([
      { startMs: 0, frames: 501, index: 0 },
      { startMs: 501 * 30, frames: 199, index: 1 },
    ]);
    // The cut falls after the lowest frame: the first piece ends with it.
    expect(raw[0].data[500 * FRAME_SAMPLES]).toBeCloseTo(0.55);
    expect(raw[1].data[0]).toBeCloseTo(0.9);
  });

  it('carries the samples of the frames and the stream id', async () => {
    const { raw } = await segment([0.2, 0.7, 0.8, 0.9, ...repeat(0.1, 15)]);
    expect(raw[0].recordingId).toBe('rec_t');
    expect(raw[0].data.length).toBe(3 * FRAME_SAMPLES);
    expect([raw[0].data[0], raw[0].data[FRAME_SAMPLES], raw[0].data[2 * FRAME_SAMPLES]].map((v) => +v.toFixed(2))).toEqual([0.7, 0.8, 0.9]);
  });

  it('cuts a longer chunk into frames at their own times and ignores a short remainder', async () => {
    const vad = levelVad();
    const seg = createVadSegmenter(vad.factory, { minSpeechFrames: 1 });
    const out = drain(seg.readable);
    const w = seg.writable.getWriter();
    const data = new Float32Array(4 * FRAME_SAMPLES + 100);
    data.set(levelFrames([0, 0, 0.9, 0.1]));
    await w.write({ data, index: 0, startOffsetMs: 300, durationMs: 126, recordingId: 'r' } as Chunk);
    await w.close();
    expect((await out).values.map((s) => s.startOffsetMs)).toEqual([360]);
    expect(vad.scored).toBe(4);
  });

  it('makes its processor at the first chunk and destroys it when the input ends or is aborted', async () => {
    const { vad } = await segment([0.9, 0.9, 0.9]);
    expect([vad.created, vad.destroyed]).toEqual([1, 1]);

    const aborted = scriptedVad([0.9]);
    const seg = createVadSegmenter(aborted.factory);
    const out = drain(seg.readable);
    const w = seg.writable.getWriter();
    expect(aborted.created).toBe(0);
    await w.write({ data: levelFrames([1]), index: 0, startOffsetMs: 0, durationMs: 30, recordingId: 'r' });
    await w.abort(new Error('gone'));
    expect((await out).error).toEqual(new Error('gone'));
    expect([aborted.created, aborted.destroyed]).toEqual([1, 1]);
  });
});

describe('PushSource', () => {
  it('times chunks by the samples pushed since start and refuses misuse', async () => {
    const source = new PushSource();
    const states: string[] = [];
    source.addEventListener('statechange', (e) => states.push((e as CustomEvent<string>).detail));
    expect(() => source.stop()).toThrow('Cannot stop: source is inactive');
    source.push(new Float32Array(10)); // not recording: dropped
    const stream = source.start();
    expect(() => source.start()).toThrow('Cannot start: source is recording');
    expect(source.recordingId).toMatch(/^rec_[0-9a-f-]{36}$/);
    const pushed = new Float32Array([1, 2, 3]);
    source.push(pushed);
    pushed[0] = 9; // the source keeps its own copy
    source.push(new Float32Array(0)); // empty: dropped
    source.push(new Float32Array(8000));
    source.stop();
    source.push(new Float32Array(5)); // stopped: dropped
    const { values } = await drain(stream);
    expect(values.map((c) => [c.index, c.startOffsetMs, c.durationMs, c.data.length])).toEqual([
      [0, 0, 3 / 16, 3],
      [1, 3 / 16, 500, 8000],
    ]);
    expect(values[0].data[0]).toBe(1);
    expect(states).toEqual(['recording', 'inactive']);

    const first = source.recordingId;
    const again = source.start();
    source.push(new Float32Array(16));
    source.stop();
    const second = await drain(again);
    expect(second.values[0].startOffsetMs).toBe(0);
    expect(source.recordingId).not.toBe(first);
  });
});

describe('SampleBuffer', () => {
  it('addresses samples by absolute position across drops and growth', () => {
    const b = new SampleBuffer(4);
    b.append(Float32Array.from([0, 1, 2, 3, 4]));
    b.appendZeros(2);
    b.dropBefore(3);
    expect([b.first, b.end]).toEqual([3, 7]);
    b.append(Float32Array.from([7, 8, 9, 10, 11, 12]));
    expect(Array.from(b.slice(2, 9))).toEqual([3, 4, 0, 0, 7, 8]);
    expect(Array.from(b.slice(20, 30))).toEqual([]);
    b.dropBefore(100);
    expect([b.first, b.end, b.length]).toEqual([13, 13, 0]);
  });
});

describe('Silero processor', () => {
  // A stand-in runtime that records every run and answers with a score and a new state.
  function fakeOrt(fail?: number) {
    const runs: { input: Float32Array; state: Float32Array; sr: BigInt64Array; dims: readonly number[] }[] = [];
    let released = 0;
    class Tensor implements OrtTensor {
      constructor(readonly type: string, readonly data: Float32Array | BigInt64Array, readonly dims: readonly number[]) {}
    }
    const ort = {
      Tensor,
      InferenceSession: {
        async create() {
          return {
            async run(feeds: Record<string, Tensor>) {
              const n = runs.length;
              runs.push({
                input: (feeds.input.data as Float32Array).slice(),
                state: (feeds.state.data as Float32Array).slice(),
                sr: feeds.sr.data as BigInt64Array,
                dims: feeds.input.dims,
              });
              await new Promise((ok) => setTimeout(ok, n === 0 ? 5 : 0));
              if (n === fail) throw new Error('model run failed');
              return { output: new Tensor('float32', Float32Array.of(n / 4), [1, 1]), stateN: new Tensor('float32', new Float32Array(256).fill(n + 1), [2, 1, 128]) };
            },
            async release() {
              released += 1;
            },
          };
        },
      },
    };
    return { ort: ort as unknown as OrtRuntime, runs, released: () => released };
  }

  it('slides a 576-sample window, carries the state and runs one frame at a time in order', async () => {
    const f = fakeOrt(1);
    const p = await createSileroVad(f.ort, new Uint8Array(1))();
    const a = Float32Array.from({ length: 480 }, (_, i) => i + 1);
    const b = Float32Array.from({ length: 480 }, (_, i) => 1000 + i);
    const results = await Promise.allSettled([p.process(a), p.process(b), p.process(new Float32Array(600).fill(7))]);
    expect(results.map((r) => (r.status === 'fulfilled' ? r.value.probability : String(r.reason)))).toEqual([0, 'Error: model run failed', 0.5]);
    expect(f.runs[0].dims).toEqual([1, 576]);
    expect(Array.from(f.runs[0].input.subarray(0, 96))).toEqual(Array(96).fill(0));
    expect(f.runs[0].input[96]).toBe(1);
    // The second frame runs with the last 96 samples of the first in front.
    expect(f.runs[1].input[0]).toBe(385);
    expect(f.runs[1].input[96]).toBe(1000);
    expect(Array.from(f.runs[2].input.subarray(0, 3))).toEqual([7, 7, 7]);
    expect(f.runs[0].state.every((v) => v === 0)).toBe(true);
    expect(f.runs[1].state[0]).toBe(1);
    expect(f.runs[0].sr).toEqual(BigInt64Array.from([16000n]));

    p.destroy();
    p.destroy();
    await expect(p.process(a)).rejects.toThrow('Silero VAD provider was destroyed');
    await new Promise((ok) => setTimeout(ok, 0));
    expect(f.released()).toBe(1);
  });
});

describe('Silero processor on quiet audio', () => {
  // A stand-in model whose score per run comes from a script, and whose state after a run is
  // the run's number, so the state each run starts from tells which run it follows.
  function scriptedOrt(score: (run: number) => number) {
    const runs: { input: Float32Array; state: number }[] = [];
    class Tensor implements OrtTensor {
      constructor(readonly type: string, readonly data: Float32Array | BigInt64Array, readonly dims: readonly number[]) {}
    }
    const session = {
      async run(feeds: Record<string, Tensor>) {
        const n = runs.length;
        runs.push({ input: (feeds.input.data as Float32Array).slice(), state: (feeds.state.data as Float32Array)[0] });
        return { output: new Tensor('float32', Float32Array.of(score(n)), [1, 1]), stateN: new Tensor('float32', new Float32Array(256).fill(n + 1), [2, 1, 128]) };
      },
      async release() {},
    };
    const ort = { Tensor, InferenceSession: { create: async () => session } };
    return { ort: ort as unknown as OrtRuntime, runs };
  }
  const zeros = () => new Float32Array(480);
  // Noise-like frames of the given peak, and a tone loud enough for speech.
  const noise = (peak: number) => Float32Array.from({ length: 480 }, (_, i) => peak * Math.sin(i * 12.9898) * 0.999);
  const tone = () => Float32Array.from({ length: 480 }, (_, i) => 0.3 * Math.sin(i / 5));

  it('skips the model on a long run of zeros or -60 dBFS noise, scoring what it last said, and runs it again on sound', async () => {
    const f = scriptedOrt(() => 0.02);
    const p = await createSileroVad(f.ort, new Uint8Array(1))();
    const scores: number[] = [];
    for (let i = 0; i < 30; i++) scores.push((await p.process(zeros())).probability);
    for (let i = 0; i < 20; i++) scores.push((await p.process(noise(0.001))).probability);
    // 24 quiet frames in a row still run: a pause within speech is the model's to judge.
    expect(f.runs.length).toBe(24);
    expect(scores.every((s) => s === Math.fround(0.02))).toBe(true);

    const loud = tone();
    await p.process(loud);
    expect(f.runs.length).toBe(25);
    // The run after the skipped frames carries the state of the last run and sees the samples
    // just before it, as if nothing had been skipped.
    expect(f.runs[24].state).toBe(24);
    expect(f.runs[24].input[0]).toBe(noise(0.001)[480 - 96]);
    expect(Array.from(f.runs[24].input.subarray(96))).toEqual(Array.from(loud));
    // After sound, quiet frames run again until they have lasted as long once more.
    for (let i = 0; i < 24; i++) await p.process(zeros());
    expect(f.runs.length).toBe(49);
    await p.process(zeros());
    expect(f.runs.length).toBe(49);
    p.destroy();
  });

  it('keeps running on quiet frames while the model hears speech in them, and on sound above -60 dBFS', async () => {
    // Quiet speech: the model scores it as speech, so no frame is skipped.
    const speaking = scriptedOrt(() => 0.9);
    const a = await createSileroVad(speaking.ort, new Uint8Array(1))();
    for (let i = 0; i < 40; i++) await a.process(noise(0.0005));
    expect(speaking.runs.length).toBe(40);
    a.destroy();
    // Noise just above -60 dBFS is not quiet, whatever the model says of it.
    const calm = scriptedOrt(() => 0.01);
    const b = await createSileroVad(calm.ort, new Uint8Array(1))();
    for (let i = 0; i < 40; i++) await b.process(noise(0.0025));
    expect(calm.runs.length).toBe(40);
    b.destroy();
  });
});

describe('readWav', () => {
  function wav(format: number, bits: number, channels: number, body: number[], extra: Uint8Array = new Uint8Array()) {
    const bytesPer = bits / 8;
    const data = new ArrayBuffer(body.length * bytesPer);
    const dv = new DataView(data);
    body.forEach((v, i) => {
      if (format === 3) dv.setFloat32(i * 4, v, true);
      else if (bits === 16) dv.setInt16(i * 2, v, true);
      else if (bits === 8) dv.setUint8(i, v);
      else if (bits === 24) { dv.setUint8(i * 3, v & 255); dv.setUint8(i * 3 + 1, (v >> 8) & 255); dv.setInt8(i * 3 + 2, v >> 16); }
    });
    const out = new Uint8Array(12 + extra.length + 24 + 8 + data.byteLength);
    const v = new DataView(out.buffer);
    const tag = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
    tag(0, 'RIFF'); v.setUint32(4, out.length - 8, true); tag(8, 'WAVE');
    out.set(extra, 12);
    let at = 12 + extra.length;
    tag(at, 'fmt '); v.setUint32(at + 4, 16, true); v.setUint16(at + 8, format, true); v.setUint16(at + 10, channels, true);
    v.setUint32(at + 12, 16000, true); v.setUint32(at + 16, 16000 * bytesPer * channels, true); v.setUint16(at + 20, bytesPer * channels, true); v.setUint16(at + 22, bits, true);
    at += 24;
    tag(at, 'data'); v.setUint32(at + 4, data.byteLength, true);
    out.set(new Uint8Array(data), at + 8);
    return out;
  }

  it.each([
    ['16-bit', wav(1, 16, 1, [16384, -32768]), [0.5, -1]],
    ['8-bit', wav(1, 8, 1, [192, 128]), [0.5, 0]],
    ['24-bit', wav(1, 24, 1, [4194304, -8388608]), [0.5, -1]],
    ['float stereo averaged', wav(3, 32, 2, [0.5, 0.25, -1, 1]), [0.375, 0]],
    ['after an odd-sized chunk it skips', wav(1, 16, 1, [16384], Uint8Array.from([...'LIST'].map((c) => c.charCodeAt(0)).concat([3, 0, 0, 0, 1, 2, 3, 0]))), [0.5]],
  ])('reads %s', (_, bytes, samples) => {
    const w = readWav(bytes);
    expect(w.sampleRate).toBe(16000);
    expect(Array.from(w.samples)).toEqual(samples);
  });

  it('keeps the whole frames of a cut-short data chunk and refuses what is not a WAV it can read', () => {
    const full = wav(1, 16, 1, [16384, 16384, 16384]);
    expect(readWav(full.slice(0, full.length - 3)).samples.length).toBe(1);
    expect(() => readWav(new TextEncoder().encode('hello world, not a wav'))).toThrow('not a WAV file');
    expect(() => readWav(wav(2, 16, 1, [1]))).toThrow('unsupported WAV format (code 2, 16 bits, 1 channels)');
    expect(() => readWav(full.slice(0, 36))).toThrow('WAV file has no data');
  });
});
