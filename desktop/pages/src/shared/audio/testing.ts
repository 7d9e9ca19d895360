// Test doubles for the audio building blocks: voice-activity processors whose scores the test
// decides, and helpers that build frames and drain streams.

import { FRAME_SAMPLES, type VadFactory, type VadProcessor } from './types';

export interface FakeVad {
  factory: VadFactory;
  created: number;
  destroyed: number;
  scored: number;
}

// Scores each frame with `score(frame, n)`, n counting the frames this processor has seen.
export function fakeVad(score: (frame: Float32Array, n: number) => number | Promise<number>): FakeVad {
  const vad: FakeVad = {
    created: 0,
    destroyed: 0,
    scored: 0,
    factory: async () => {
      vad.created += 1;
      let n = 0;
      let destroyed = false;
      const processor: VadProcessor = {
        async process(frame) {
          if (destroyed) throw new Error('Silero VAD provider was destroyed');
          vad.scored += 1;
          return { probability: await score(frame, n++) };
        },
        destroy() {
          if (destroyed) return;
          destroyed = true;
          vad.destroyed += 1;
        },
      };
      return processor;
    },
  };
  return vad;
}

// A processor that reads the score off the frame itself: the value of its first sample.
export const levelVad = () => fakeVad((frame) => frame[0]);

// A processor that scores the n-th frame with scores[n] (0 past the end).
export const scriptedVad = (scores: readonly number[]) => fakeVad((_, n) => scores[n] ?? 0);

// One frame per value, every sample of it set to that value.
export function levelFrames(values: readonly number[]): Float32Array {
  const out = new Float32Array(values.length * FRAME_SAMPLES);
  values.forEach((v, i) => out.fill(v, i * FRAME_SAMPLES, (i + 1) * FRAME_SAMPLES));
  return out;
}

// Samples whose values are their own positions in the stream, so a transcribed piece tells
// which stretch it was.
export function positions(from: number, count: number): Float32Array {
  return Float32Array.from({ length: count }, (_, i) => from + i);
}

// n copies of a value, for writing score scripts.
export const repeat = (value: number, n: number): number[] => Array<number>(n).fill(value);

// Reads a stream to its end; resolves with what it gave and how it ended.
export async function drain<T>(stream: ReadableStream<T>): Promise<{ values: T[]; error?: unknown }> {
  const values: T[] = [];
  const reader = stream.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return { values };
      values.push(value);
    }
  } catch (error) {
    return { values, error };
  }
}
