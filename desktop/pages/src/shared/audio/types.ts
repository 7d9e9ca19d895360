// Audio everywhere in the pages: 32-bit float, mono, 16,000 samples per second, cut into
// frames of 480 samples (30 ms) for voice activity.
export const SAMPLE_RATE = 16000;
export const FRAME_SAMPLES = 480;
export const FRAME_MS = 30;
export const SAMPLES_PER_MS = SAMPLE_RATE / 1000;

// A piece of a stream with its place in time.
export interface Chunk {
  data: Float32Array;
  index: number;
  startOffsetMs: number;
  durationMs: number;
  recordingId: string;
}

// One utterance cut out of a stream by voice activity.
export interface Segment {
  data: Float32Array;
  segmentIndex: number;
  recordingId: string;
  startOffsetMs: number;
  durationMs: number;
}

// Scores one frame: the probability that it holds speech.
export interface VadProcessor {
  process(frame: Float32Array): Promise<{ probability: number }>;
  destroy(): void;
}

// Makes a processor of its own for each stream.
export type VadFactory = () => Promise<VadProcessor>;
