// Turns a dictation's audio into text while it is spoken: utterances cut by voice activity are
// transcribed as they end (committed text), and while the user speaks the audio since the last
// utterance is transcribed every so often (interim text). A checkpoint tells it that the text
// shown so far was taken over, so nothing before it is transcribed or reported again.

import { createVadSegmenter, type SegmenterOptions } from '../shared/audio/segmenter';
import { SampleBuffer } from '../shared/audio/sampleBuffer';
import { makeTransform, type StreamPair } from '../shared/audio/transform';
import { FRAME_SAMPLES, SAMPLES_PER_MS, type Chunk, type Segment, type VadFactory } from '../shared/audio/types';

export interface Recogniser {
  transcribe(samples: Float32Array): Promise<string>;
}

export interface StreamingOptions {
  transcriber: Recogniser;
  vad: VadFactory;
  onSpeech?: (speaking: boolean) => void;
  interimIntervalMs?: number;
  padMs?: number;
  maxSegmentMs?: number;
  vadOptions?: Omit<SegmenterOptions, 'maxDurationMs'>;
}

export type StreamingResult =
  | { type: 'partial'; text: string; committed: string; seq: number; epoch: number }
  | { type: 'final'; text: string; epoch: number };

export interface StreamingTranscriber extends StreamPair<Chunk, StreamingResult> {
  checkpoint(seq: number): void;
}

const REMEMBERED_PARTIALS = 64;
const MIN_INTERIM_SAMPLES = 250 * SAMPLES_PER_MS;

export function createStreamingTranscriber(options: StreamingOptions): StreamingTranscriber {
  const vadOptions: Required<Omit<SegmenterOptions, 'maxDurationMs'>> = {
    positiveSpeechThreshold: 0.5,
    negativeSpeechThreshold: 0.35,
    redemptionFrames: 14,
    minSpeechFrames: 3,
    ...options.vadOptions,
  };
  const pad = Math.round((options.padMs ?? 200) * SAMPLES_PER_MS);
  const interval = options.interimIntervalMs ?? 500;

  const buffer = new SampleBuffer();
  let nextFrame = 0;
  let frameIndex = 0;
  let recordingId = '';
  let committed: string[] = [];
  let committedEnd = 0;
  let floor = 0;
  let epoch = 0;
  let seq = 0;
  const partialEnds = new Map<number, number>();
  let speaking = false;
  let quiet = 0;
  let speechStart = 0;
  let scored = 0;
  let jobs: Promise<void> = Promise.resolve();
  let pending = 0;
  let lastInterimEnd = -1;
  let timer: ReturnType<typeof setInterval> | null = null;
  let closing = false;
  let failed = false;
  let emit: ((r: StreamingResult) => void) | null = null;

  // Every score the segmenter obtains passes through here first, with the same thresholds.
  const track = (probability: number) => {
    const t = scored++;
    if (!speaking) {
      if (probability >= vadOptions.positiveSpeechThreshold) {
        speaking = true;
        quiet = 0;
        speechStart = t * FRAME_SAMPLES;
        options.onSpeech?.(true);
      }
    } else if (probability < vadOptions.negativeSpeechThreshold) {
      quiet += 1;
      if (quiet > vadOptions.redemptionFrames) {
        speaking = false;
        quiet = 0;
        options.onSpeech?.(false);
      }
    } else {
      quiet = 0;
    }
  };

  const trackingVad: VadFactory = async () => {
    const processor = await options.vad();
    return {
      async process(frame) {
        const result = await processor.process(frame);
        track(result.probability);
        return result;
      },
      destroy: () => processor.destroy(),
    };
  };

  const segmenter = createVadSegmenter(trackingVad, { ...vadOptions, maxDurationMs: options.maxSegmentMs ?? 20_000 });
  const segments = segmenter.writable.getWriter();

  const stopTimer = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };

  const fail = (error: unknown) => {
    if (failed) return;
    failed = true;
    stopTimer();
    pair.fail(error);
    segments.abort(error).catch(() => undefined);
  };

  const report = (text: string, end: number) => {
    seq += 1;
    partialEnds.set(seq, end);
    if (partialEnds.size > REMEMBERED_PARTIALS) partialEnds.delete(partialEnds.keys().next().value!);
    emit?.({ type: 'partial', text, committed: committed.join(' '), seq, epoch });
  };

  // Recogniser calls run one at a time, in order; after a failure the rest are skipped.
  const queue = (job: () => Promise<void>) => {
    pending += 1;
    jobs = jobs.then(async () => {
      try {
        if (!failed) await job();
      } catch (e) {
        fail(e);
      } finally {
        pending -= 1;
      }
    });
  };

  const onSegment = (segment: Segment) => {
    const start = Math.round(segment.startOffsetMs * SAMPLES_PER_MS);
    const end = start + Math.round(segment.durationMs * SAMPLES_PER_MS);
    const from = Math.max(start - pad, committedEnd);
    const to = Math.min(end + pad, buffer.end);
    if (to <= from) return;
    committedEnd = to;
    queue(async () => {
      try {
        for (;;) {
          const a = Math.max(from, floor);
          if (to <= a) return;
          const noted = epoch;
          const text = (await options.transcriber.transcribe(buffer.slice(a, to))).trim();
          if (noted !== epoch) continue; // a checkpoint moved the floor meanwhile
          if (text !== '') committed.push(text);
          report(committed.join(' '), to);
          return;
        }
      } finally {
        buffer.dropBefore(Math.min(to, nextFrame));
      }
    });
  };

  const segmentsHandled = (async () => {
    const reader = segmenter.readable.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      onSegment(value);
    }
  })().catch((e) => fail(e));

  const interim = () => {
    if (closing || failed || !speaking || pending > 0) return;
    const e = buffer.end;
    const n = Math.max(committedEnd, speechStart - pad, floor);
    if (e <= lastInterimEnd || e - n < MIN_INTERIM_SAMPLES) return;
    lastInterimEnd = e;
    const samples = buffer.slice(n, e);
    const noted = epoch;
    queue(async () => {
      const text = (await options.transcriber.transcribe(samples)).trim();
      if (noted !== epoch) return;
      report([...committed, text].filter((t) => t !== '').join(' '), e);
    });
  };

  const pair = makeTransform<Chunk, StreamingResult>({
    async transform(chunk, out) {
      emit = out;
      try {
        recordingId = chunk.recordingId;
        const at = Math.round(chunk.startOffsetMs * SAMPLES_PER_MS);
        if (at > buffer.end) buffer.appendZeros(at - buffer.end); // a gap in the stream is silence
        buffer.append(chunk.data);
        if (timer === null && !closing && !failed) timer = setInterval(interim, interval);
        while (buffer.end - nextFrame >= FRAME_SAMPLES) {
          const frame: Chunk = {
            data: buffer.slice(nextFrame, nextFrame + FRAME_SAMPLES),
            index: frameIndex++,
            startOffsetMs: nextFrame / SAMPLES_PER_MS,
            durationMs: 30,
            recordingId,
          };
          nextFrame += FRAME_SAMPLES;
          await segments.write(frame);
        }
      } catch (e) {
        fail(e);
        throw e;
      }
    },
    async flush(out) {
      emit = out;
      closing = true;
      stopTimer();
      try {
        await segments.close();
      } catch (e) {
        fail(e);
      }
      await segmentsHandled;
      while (pending > 0) await jobs;
      if (!failed) out({ type: 'final', text: committed.join(' ').trim(), epoch });
    },
    cancel(reason) {
      closing = true;
      stopTimer();
      segments.abort(reason).catch(() => undefined);
    },
  });

  return {
    readable: pair.readable,
    writable: pair.writable,
    checkpoint(partial) {
      if (closing || failed) return;
      const end = partialEnds.get(partial);
      if (end === undefined) return;
      floor = Math.max(floor, end);
      committedEnd = Math.max(committedEnd, floor);
      committed = [];
      partialEnds.clear();
      lastInterimEnd = -1;
      epoch += 1;
    },
  };
}

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

// `transcribe` takes the samples' bytes: 32-bit floats, little-endian. Samples that fill their
// own buffer (the copies the transcribers send) go as that buffer on a little-endian machine:
// the request copies it when it is made, and an interim of a long utterance, sent every
// second, is not copied once more in script.
export function bytesOf(samples: Float32Array): ArrayBuffer {
  const buffer = samples.buffer;
  if (LITTLE_ENDIAN && buffer instanceof ArrayBuffer && samples.byteOffset === 0 && samples.byteLength === buffer.byteLength) {
    return buffer;
  }
  const out = new ArrayBuffer(samples.length * 4);
  const view = new DataView(out);
  for (let i = 0; i < samples.length; i++) view.setFloat32(i * 4, samples[i], true);
  return out;
}
