import { makeTransform, type StreamPair } from './transform';
import { FRAME_MS, FRAME_SAMPLES, type Chunk, type Segment, type VadFactory, type VadProcessor } from './types';

export interface SegmenterOptions {
  positiveSpeechThreshold?: number;
  negativeSpeechThreshold?: number;
  redemptionFrames?: number;
  minSpeechFrames?: number;
  maxDurationMs?: number;
}

interface Frame {
  samples: Float32Array;
  score: number;
}

// Cuts speech out of a stream of chunks: speech starts at a frame scoring at least the positive
// threshold and ends once more than `redemptionFrames` frames in a row score below the negative
// one; an utterance reaching `maxDurationMs` is split at its least speech-like frame.
export function createVadSegmenter(vad: VadFactory, options: SegmenterOptions = {}): StreamPair<Chunk, Segment> {
  const positive = options.positiveSpeechThreshold ?? 0.5;
  const negative = options.negativeSpeechThreshold ?? 0.35;
  const redemption = options.redemptionFrames ?? 0;
  const minFrames = options.minSpeechFrames ?? 0;
  const maxMs = options.maxDurationMs;

  let processor: Promise<VadProcessor> | null = null;
  let inSpeech = false;
  let frames: Frame[] = [];
  let quiet = 0;
  let startMs = 0;
  let segmentIndex = 0;
  let recordingId = '';

  const release = async () => {
    const p = processor;
    processor = null;
    if (!p) return;
    try {
      (await p).destroy();
    } catch {
      // it never came to be
    }
  };

  const withoutTrailingQuiet = () => frames.slice(0, frames.length - Math.min(quiet, frames.length));

  const emitFrames = (held: Frame[], at: number, emit: (s: Segment) => void) => {
    if (held.length === 0 || held.length < minFrames) return;
    const data = new Float32Array(held.length * FRAME_SAMPLES);
    held.forEach((f, i) => data.set(f.samples, i * FRAME_SAMPLES));
    emit({ data, segmentIndex: segmentIndex++, recordingId, startOffsetMs: at, durationMs: held.length * FRAME_MS });
  };

  return makeTransform<Chunk, Segment>({
    async transform(chunk, emit) {
      recordingId = chunk.recordingId;
      processor ??= vad();
      const proc = await processor;
      const count = Math.floor(chunk.data.length / FRAME_SAMPLES);
      for (let i = 0; i < count; i++) {
        const samples = chunk.data.subarray(i * FRAME_SAMPLES, (i + 1) * FRAME_SAMPLES);
        const { probability } = await proc.process(samples);
        const frame = { samples, score: probability };
        if (!inSpeech) {
          if (probability < positive) continue;
          inSpeech = true;
          startMs = chunk.startOffsetMs + i * FRAME_MS;
          frames = [frame];
          quiet = 0;
        } else {
          frames.push(frame);
          if (probability < negative) {
            quiet += 1;
            if (quiet > redemption) {
              emitFrames(withoutTrailingQuiet(), startMs, emit);
              inSpeech = false;
              frames = [];
              quiet = 0;
              continue;
            }
          } else {
            quiet = 0;
          }
        }
        if (maxMs !== undefined && frames.length * FRAME_MS >= maxMs) {
          let lowest = 0;
          for (let k = 1; k < frames.length; k++) if (frames[k].score <= frames[lowest].score) lowest = k;
          const cut = frames.slice(0, lowest + 1);
          frames = frames.slice(lowest + 1);
          emitFrames(cut, startMs, emit);
          startMs += cut.length * FRAME_MS;
        }
      }
    },
    async flush(emit) {
      if (inSpeech && frames.length > 0) emitFrames(withoutTrailingQuiet(), startMs, emit);
      inSpeech = false;
      frames = [];
      await release();
    },
    async cancel() {
      frames = [];
      await release();
    },
  });
}
