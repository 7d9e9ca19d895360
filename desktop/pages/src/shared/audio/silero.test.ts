import * as ort from 'onnxruntime-web/wasm';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { sileroModelPath } from '../../../plugins/sileroModel';
import { createSileroVad, exclusiveRuntime, type OrtRuntime, type OrtSession } from './silero';
import { FRAME_SAMPLES } from './types';

ort.env.wasm.numThreads = 1;

// The real runtime and model: the fault lives in the runtime's WebAssembly module.
const model = new Uint8Array(readFileSync(sileroModelPath()));
const runtime = exclusiveRuntime(ort as unknown as OrtRuntime);

interface NamedSession extends OrtSession {
  readonly inputNames: readonly string[];
  readonly outputNames: readonly string[];
}

const FRAMES = 40;

// A voice-like frame: harmonics with a wandering pitch.
const frame = (n: number) =>
  Float32Array.from({ length: FRAME_SAMPLES }, (_, i) => {
    const t = (n * FRAME_SAMPLES + i) / 16000;
    const f = 140 + 40 * Math.sin(t * 3);
    return 0.3 * Math.sin(2 * Math.PI * f * t) + 0.1 * Math.sin(4 * Math.PI * f * t);
  });

const pause = async (turns: number) => {
  for (let k = turns; k > 0; k--) await null;
};

// A dictation's voice activity: one processor, frame after frame.
async function dictation(turns: (i: number) => number): Promise<number[]> {
  const processor = await createSileroVad(runtime, model)();
  const scores: number[] = [];
  try {
    for (let i = 0; i < FRAMES; i++) {
      await pause(turns(i));
      scores.push((await processor.process(frame(i))).probability);
    }
  } finally {
    processor.destroy();
  }
  return scores;
}

// Another user of the runtime running its own session directly, as the voice models do: here
// the same model over the same frames, so its answers are known.
async function direct(turns: (i: number) => number): Promise<number[]> {
  const session = (await runtime.InferenceSession.create(model)) as NamedSession;
  const [input, stateIn, rate] = session.inputNames;
  const [output, stateOut] = session.outputNames;
  const sr = new runtime.Tensor('int64', BigInt64Array.from([16000n]), []);
  let state = new Float32Array(256);
  const scores: number[] = [];
  try {
    for (let i = 0; i < FRAMES; i++) {
      await pause(turns(i));
      const window = new Float32Array(576);
      window.set(frame(i), 576 - FRAME_SAMPLES);
      if (i > 0) window.set(frame(i - 1).subarray(FRAME_SAMPLES - 96), 0);
      const out = await session.run({
        [input]: new runtime.Tensor('float32', window, [1, 576]),
        [stateIn]: new runtime.Tensor('float32', state, [2, 1, 128]),
        [rate]: sr,
      });
      state = Float32Array.from(out[stateOut].data as Float32Array);
      scores.push((out[output].data as Float32Array)[0]);
    }
  } finally {
    await session.release();
  }
  return scores;
}

describe('the speech runtime shared by the page', () => {
  it('answers a dictation and a voice model running side by side as it answers each alone', async () => {
    const alone = await dictation(() => 0);
    expect(alone.some((p) => p > 0.5)).toBe(true);
    expect(await direct(() => 0)).toEqual(alone);
    // The two arrive out of step, as a dictation's frames and a recording's utterances do.
    for (const skew of [0, 1, 3]) {
      const both = await Promise.all([dictation((i) => (i * 5 + skew) % 3), direct((i) => (i * 7 + skew) % 13)]);
      for (const scores of both) expect(scores).toEqual(alone);
    }
  }, 60_000);
});
