import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { positions, repeat, scriptedVad } from '../shared/audio/testing';
import { createSileroVad, type OrtRuntime, type OrtTensor } from '../shared/audio/silero';
import { FRAME_SAMPLES } from '../shared/audio/types';
import { createStreamingTranscriber, type StreamingOptions, type StreamingResult } from './streaming';

const realTimeout = globalThis.setTimeout;
// Lets every pending promise chain run to its next real wait.
const settle = () => new Promise((ok) => realTimeout(ok, 0));

interface Call {
  from: number;
  to: number;
  n: number;
  samples: Float32Array;
}

// A dictation stream fed with samples whose values are their positions, scored by a script of
// voice-activity probabilities per frame, transcribed by a recogniser that the test answers.
function dictation(scores: number[], options: Partial<StreamingOptions> = {}, answer?: (call: Call, n: number) => string | Promise<string>) {
  const vad = scriptedVad(scores);
  const calls: Call[] = [];
  const speech: boolean[] = [];
  const results: StreamingResult[] = [];
  let error: unknown;
  const t = createStreamingTranscriber({
    transcriber: {
      async transcribe(samples) {
        const call = { from: samples[0], to: samples[samples.length - 1] + 1, n: samples.length, samples };
        calls.push(call);
        return answer ? answer(call, calls.length) : `u${calls.length}`;
      },
    },
    vad: vad.factory,
    onSpeech: (s) => speech.push(s),
    interimIntervalMs: 1e9,
    ...options,
  });
  const writer = t.writable.getWriter();
  const reader = t.readable.getReader();
  const finished = (async () => {
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        results.push(value);
      }
    } catch (e) {
      error = e;
    }
  })();
  let pos = 0;
  let index = 0;
  const write = (from: number, count: number) =>
    writer.write({ data: positions(from, count), index: index++, startOffsetMs: from / 16, durationMs: count / 16, recordingId: 'rec_1' });
  return {
    t,
    vad,
    calls,
    speech,
    results,
    get error() {
      return error;
    },
    async frames(n: number) {
      await write(pos, n * FRAME_SAMPLES);
      pos += n * FRAME_SAMPLES;
      await settle();
    },
    async at(sample: number, n: number) {
      pos = sample;
      await this.frames(n);
    },
    async end() {
      await writer.close().catch(() => undefined);
      await finished;
    },
    writer,
    cancel: () => reader.cancel(new Error('not wanted any more')),
  };
}

const deferred = () => {
  let resolve!: (v: string) => void;
  const promise = new Promise<string>((ok) => (resolve = ok));
  return { promise, resolve };
};

describe('streaming transcriber', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('transcribes an utterance with 200 ms pads, reports it, and ends with one final result', async () => {
    const d = dictation([...repeat(0, 20), ...repeat(0.9, 10), ...repeat(0, 20)]);
    for (let i = 0; i < 5; i++) await d.frames(10);
    await d.end();
    expect(d.calls.map(({ from, to, n }) => [from, to, n])).toEqual([[20 * 480 - 3200, 30 * 480 + 3200, 11200]]);
    expect(d.results).toEqual([
      { type: 'partial', text: 'u1', committed: 'u1', seq: 1, epoch: 0 },
      { type: 'final', text: 'u1', epoch: 0 },
    ]);
    expect(d.speech).toEqual([true, false]);
    expect([d.vad.created, d.vad.destroyed]).toEqual([1, 1]);
  });

  it('clamps the pads to the stream and makes the held frames the last utterance at the end of input', async () => {
    const d = dictation([...repeat(0.9, 8), ...repeat(0.1, 3)]);
    await d.frames(11);
    await d.end();
    expect(d.calls.map(({ from, to }) => [from, to])).toEqual([[0, 11 * 480]]);
    expect(d.results.map((r) => r.type)).toEqual(['partial', 'final']);
  });

  it('fills a gap in the stream with silence so positions follow the chunks\' times', async () => {
    const d = dictation([...repeat(0, 10), ...repeat(0.9, 10), ...repeat(0, 16)]);
    await d.frames(10); // samples 0 .. 4799
    await d.at(20 * 480, 16); // frames 10 .. 19 never arrived
    await d.end();
    const [call] = d.calls;
    expect([call.from, call.n]).toEqual([4800 - 3200, 20 * 480 + 3200 - 1600]);
    expect(call.samples[4800 - 1600]).toBe(0);
    expect(call.samples[9599 - 1600]).toBe(0);
    expect(call.samples[9600 - 1600]).toBe(9600);
  });

  it('starts the next utterance where the previous one ended when their pads overlap', async () => {
    const d = dictation([...repeat(0.9, 5), ...repeat(0, 3), ...repeat(0.9, 5), ...repeat(0, 10)], {
      vadOptions: { redemptionFrames: 2, minSpeechFrames: 3 },
    });
    await d.frames(23);
    await d.end();
    expect(d.calls.map(({ from, to }) => [from, to])).toEqual([
      [0, 5 * 480 + 3200],
      [5 * 480 + 3200, 13 * 480 + 3200],
    ]);
    expect(d.results.at(-1)).toEqual({ type: 'final', text: 'u1 u2', epoch: 0 });
  });

  it('adds nothing for an empty recognition but still reports a partial', async () => {
    const d = dictation([...repeat(0.9, 5), ...repeat(0, 16), ...repeat(0.9, 5), ...repeat(0, 16)], {}, (_, n) => (n === 1 ? '  ' : ' later '));
    await d.frames(42);
    await d.end();
    expect(d.results).toEqual([
      { type: 'partial', text: '', committed: '', seq: 1, epoch: 0 },
      { type: 'partial', text: 'later', committed: 'later', seq: 2, epoch: 0 },
      { type: 'final', text: 'later', epoch: 0 },
    ]);
  });

  it('gives interim results every interval while speaking, and only when there is new audio and no pending work', async () => {
    const held = deferred();
    const d = dictation(
      [...repeat(0, 10), ...repeat(0.9, 40), ...repeat(0, 15), ...repeat(0.9, 20)],
      { interimIntervalMs: 500 },
      (_, n) => (n === 4 ? held.promise : `i${n}`),
    );
    await d.frames(10);
    await vi.advanceTimersByTimeAsync(500); // not speaking yet: nothing
    expect(d.calls).toEqual([]);
    await d.frames(8); // speech from frame 10; 8 frames = 240 ms past the pad
    await vi.advanceTimersByTimeAsync(500);
    expect(d.calls.map(({ from, to }) => [from, to])).toEqual([[4800 - 3200, 18 * 480]]);
    await vi.advanceTimersByTimeAsync(500); // no new audio: nothing
    expect(d.calls).toHaveLength(1);
    await d.frames(10);
    await vi.advanceTimersByTimeAsync(500);
    expect(d.calls.map(({ from, to }) => [from, to])).toEqual([
      [1600, 18 * 480],
      [1600, 28 * 480],
    ]);
    expect(d.results.map((r) => r.type === 'partial' && [r.text, r.committed, r.seq])).toEqual([
      ['i1', '', 1],
      ['i2', '', 2],
    ]);
    // The utterance ends: its committed transcription (call 3) runs, then speech resumes and the
    // next interim covers only what follows the committed end.
    await d.frames(22 + 15);
    expect(d.calls[2].from).toBe(1600);
    await d.frames(10);
    await vi.advanceTimersByTimeAsync(500);
    const fourth = d.calls[3];
    expect([fourth.from, fourth.to]).toEqual([65 * 480 - 3200, 75 * 480]);
    // While that one is pending, ticks start nothing.
    await d.frames(5);
    await vi.advanceTimersByTimeAsync(1500);
    expect(d.calls).toHaveLength(4);
    held.resolve('next');
    await settle();
    expect(d.results.at(-1)).toEqual({ type: 'partial', text: 'i3 next', committed: 'i3', seq: 4, epoch: 0 });
    await d.end();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('transcribes again from the checkpoint when one arrives during a committed transcription', async () => {
    const held = deferred();
    const d = dictation([...repeat(0, 10), ...repeat(0.9, 25), ...repeat(0, 15)], { interimIntervalMs: 500 }, (_, n) =>
      n === 1 ? 'hello' : n === 2 ? held.promise : 'world',
    );
    await d.frames(30);
    await vi.advanceTimersByTimeAsync(500);
    expect(d.results).toEqual([{ type: 'partial', text: 'hello', committed: '', seq: 1, epoch: 0 }]);
    await d.frames(20);
    expect(d.calls.map(({ from, to }) => [from, to])).toEqual([
      [1600, 14400],
      [1600, 35 * 480 + 3200],
    ]);
    d.t.checkpoint(1);
    held.resolve('hello world');
    await settle();
    expect(d.calls[2]).toMatchObject({ from: 14400, to: 35 * 480 + 3200 });
    await d.end();
    expect(d.results.slice(1)).toEqual([
      { type: 'partial', text: 'world', committed: 'world', seq: 2, epoch: 1 },
      { type: 'final', text: 'world', epoch: 1 },
    ]);
  });

  it('never transcribes again what lies before a checkpoint', async () => {
    const d = dictation([...repeat(0, 10), ...repeat(0.9, 10), ...repeat(0, 15)], { interimIntervalMs: 500 });
    await d.frames(20 + 10); // speech, then 10 quiet frames: still speaking
    await vi.advanceTimersByTimeAsync(500);
    expect(d.results).toHaveLength(1);
    d.t.checkpoint(1);
    d.t.checkpoint(99); // unknown: ignored
    await d.frames(5);
    await d.end();
    expect(d.calls).toHaveLength(1);
    expect(d.results.at(-1)).toEqual({ type: 'final', text: '', epoch: 1 });
  });

  it('remembers the last 64 partials for checkpoints', async () => {
    const d = dictation([...repeat(0.9, 200)], { interimIntervalMs: 500 });
    for (let i = 0; i < 66; i++) {
      await d.frames(1 + (i === 0 ? 10 : 0));
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(d.results.at(-1)).toMatchObject({ seq: 66, epoch: 0 });
    d.t.checkpoint(2); // forgotten
    await d.frames(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(d.results.at(-1)).toMatchObject({ seq: 67, epoch: 0 });
    d.t.checkpoint(4);
    await d.frames(10);
    await vi.advanceTimersByTimeAsync(500);
    expect(d.results.at(-1)).toMatchObject({ seq: 68, epoch: 1 });
    await d.end();
  });

  it('fails on the first failed recognition: an error instead of a final result, and nothing after', async () => {
    const d = dictation([...repeat(0.9, 5), ...repeat(0, 16), ...repeat(0.9, 5), ...repeat(0, 16)], {}, (_, n) => {
      if (n === 1) throw 'the model is not loaded';
      return 'never';
    });
    // The failure reaches whichever write is in flight when it happens.
    const writes = [await d.frames(21).catch((e) => e), await d.frames(21).catch((e) => e)];
    expect(writes).toContain('the model is not loaded');
    await d.end();
    expect(d.error).toBe('the model is not loaded');
    expect(d.results).toEqual([]);
    expect(d.calls).toHaveLength(1);
    expect(d.vad.destroyed).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('fails when voice activity fails', async () => {
    const t = createStreamingTranscriber({
      transcriber: { transcribe: async () => 'x' },
      vad: async () => ({ process: () => Promise.reject(new Error('Silero VAD provider was destroyed')), destroy: () => undefined }),
    });
    const w = t.writable.getWriter();
    const read = t.readable.getReader().read();
    await expect(w.write({ data: new Float32Array(480), index: 0, startOffsetMs: 0, durationMs: 30, recordingId: 'r' })).rejects.toThrow(
      'Silero VAD provider was destroyed',
    );
    await expect(read).rejects.toThrow('Silero VAD provider was destroyed');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops its timer and releases voice activity when its output is cancelled', async () => {
    const d = dictation(repeat(0.9, 10), { interimIntervalMs: 500 });
    await d.frames(5);
    expect(vi.getTimerCount()).toBe(1);
    await d.cancel();
    await settle();
    expect(vi.getTimerCount()).toBe(0);
    expect(d.vad.destroyed).toBe(1);
  });
});

describe('streaming transcriber on the voice-activity model', () => {
  // A stand-in runtime: every frame scores as speech, and the session's release is counted.
  function runtime() {
    let released = 0;
    class Tensor implements OrtTensor {
      constructor(readonly type: string, readonly data: Float32Array | BigInt64Array, readonly dims: readonly number[]) {}
    }
    const session = {
      async run() {
        return { output: new Tensor('float32', Float32Array.of(0.9), [1, 1]), stateN: new Tensor('float32', new Float32Array(256), [2, 1, 128]) };
      },
      async release() {
        released += 1;
      },
    };
    const ort = { Tensor, InferenceSession: { create: async () => session } } as unknown as OrtRuntime;
    return { ort, released: () => released };
  }

  // Freeing a real session takes milliseconds: the final result must not wait for it.
  it('gives the final result before the model session is released, and releases it afterwards', async () => {
    const rt = runtime();
    const t = createStreamingTranscriber({ transcriber: { transcribe: async () => 'hello' }, vad: createSileroVad(rt.ort, new Uint8Array(1)), interimIntervalMs: 1e9 });
    const writer = t.writable.getWriter();
    const reader = t.readable.getReader();
    await writer.write({ data: positions(0, 10 * FRAME_SAMPLES), index: 0, startOffsetMs: 0, durationMs: 300, recordingId: 'r' });
    void writer.close();
    const seen: [string, number][] = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      seen.push([value.type, rt.released()]);
    }
    expect(seen).toEqual([
      ['partial', 0],
      ['final', 0],
    ]);
    await settle();
    expect(rt.released()).toBe(1);
  });
});
