// Live transcripts of recording tracks (meetings, voice notes) and of stored tracks read back
// from their WAV files. Each track is cut into utterances by voice activity of its own; long
// utterances are split at speaker turns; every piece goes to the core's recogniser in the
// track's order and comes back to the core utterance by utterance (`recording_event`). While
// an utterance is still being spoken, its interim text is broadcast as "recording-partial".

import { PushSource } from '../shared/audio/pushSource';
import { createVadSegmenter } from '../shared/audio/segmenter';
import { makeTransform, type StreamPair } from '../shared/audio/transform';
import { FRAME_MS, FRAME_SAMPLES, SAMPLES_PER_MS, type Chunk, type Segment, type VadFactory } from '../shared/audio/types';
import { errorText } from '../shared/errors';
import type { Invoke } from './cleanup';
import { createRespeller, rejoinPauses, type TextFunction } from './text';
import { OTHERS, reportVoices, type TrackVoices } from './trackVoices';
import { bytesOf, type Recogniser } from './streaming';

// The newest audio of a track by absolute sample position: room for the longest utterance
// (15 s) and its pad. It keeps at least the newest `capacity` samples and at most twice that.
export class TrackRing {
  private data: Float32Array;
  private firstPos = 0;
  private held = 0;

  constructor(readonly capacity = 320_000) {
    this.data = new Float32Array(capacity * 2);
  }

  get first(): number {
    return this.firstPos;
  }

  get end(): number {
    return this.firstPos + this.held;
  }

  push(samples: Float32Array): void {
    if (this.held + samples.length > this.data.length && samples.length >= this.capacity) {
      // The push alone fills the ring: only its newest `capacity` samples are kept.
      this.firstPos = this.end + samples.length - this.capacity;
      this.data.set(samples.subarray(samples.length - this.capacity), 0);
      this.held = this.capacity;
      return;
    }
    if (this.held + samples.length > this.data.length) {
      const drop = this.held + samples.length - this.capacity;
      this.data.copyWithin(0, drop, this.held);
      this.held -= drop;
      this.firstPos += drop;
    }
    this.data.set(samples, this.held);
    this.held += samples.length;
  }

  // A copy of the samples [from, to) that are still held, or null when none of them is.
  slice(from: number, to: number): Float32Array | null {
    const a = Math.max(from, this.firstPos);
    const b = Math.min(to, this.end);
    if (b <= a) return null;
    return this.data.slice(a - this.firstPos, b - this.firstPos);
  }
}

export type TrackResult =
  | { type: 'interim'; startMs: number; text: string }
  | { type: 'utterance'; startMs: number; endMs: number; text: string; voice?: number; fingerprint?: Float32Array };

// Recognises an utterance that grows at its end while it is spoken: `offset` counts the
// utterance's samples sent before these, and 0 starts it afresh (an empty piece at 0 only
// lets it go). The core keeps what came before, so each interim sends only the new audio.
export interface GrowingRecogniser {
  transcribe(samples: Float32Array, offset: number): Promise<string>;
}

export interface TrackTranscriberOptions {
  transcriber: Recogniser;
  // For the interim texts; without it each interim sends the whole utterance so far.
  growing?: GrowingRecogniser;
  vad: VadFactory;
  voices?: TrackVoices | null;
}

// Voice activity of a track: speech from 0.5, quiet below 0.35 for more than 20 frames
// (600 ms), at least 5 frames, at most 15 s per utterance.
const POSITIVE = 0.5;
const NEGATIVE = 0.35;
const REDEMPTION_FRAMES = 20;
const MIN_SPEECH_FRAMES = 5;
const MAX_UTTERANCE_MS = 15_000;
const PAD = 200 * SAMPLES_PER_MS;
const INTERIM_FRAMES = 33;
export const RING_SAMPLES = (MAX_UTTERANCE_MS + 5_000) * SAMPLES_PER_MS;

export function createTrackTranscriber(options: TrackTranscriberOptions): StreamPair<Chunk, TrackResult> {
  const ring = new TrackRing(RING_SAMPLES);
  const voices = options.voices ?? null;
  // The start of a frame that the next chunk completes.
  let rest = new Float32Array(FRAME_SAMPLES);
  let restLength = 0;
  let frames = 0; // frames passed on to the segmenter
  let scored = 0; // frames the voice activity has scored
  // The utterance being spoken, by number, so a late interim of a closed one is dropped.
  let open: { serial: number; start: number } | null = null;
  let serial = 0;
  let quiet = 0;
  let mark = 0;
  let interimRunning = false;
  let failed = false;
  let emit: ((r: TrackResult) => void) | null = null;

  let jobs: Promise<void> = Promise.resolve();
  const queue = (job: () => Promise<void>): Promise<void> => {
    const run = jobs.then(job);
    jobs = run.catch(() => undefined);
    return run;
  };

  // What the growing recogniser holds of the open utterance: samples [from, to) by position.
  let grown: { serial: number; from: number; to: number } | null = null;

  const close = () => {
    open = null;
    quiet = 0;
    const growing = options.growing;
    if (grown && growing) {
      grown = null;
      queue(() => growing.transcribe(new Float32Array(0), 0).then(() => undefined)).catch(() => undefined);
    }
  };
  const closeBefore = (end: number) => {
    if (open && open.start < end) close();
  };

  // The next interim's request: the new audio of the utterance when the growing recogniser
  // holds the rest (as far as the ring still has it), else all of it.
  const interimRequest = (utterance: { serial: number; start: number }): (() => Promise<string>) | null => {
    const end = scored * FRAME_SAMPLES;
    const growing = options.growing;
    if (!growing) {
      const samples = ring.slice(utterance.start - PAD, end);
      return samples && (() => options.transcriber.transcribe(samples));
    }
    const held = grown?.serial === utterance.serial && grown.to >= ring.first ? grown : null;
    const from = held ? held.to : Math.max(utterance.start - PAD, ring.first);
    const samples = ring.slice(from, end);
    if (!samples) return null;
    const offset = held ? held.to - held.from : 0;
    const next = { serial: utterance.serial, from: held ? held.from : from, to: from + samples.length };
    grown = null;
    return async () => {
      const text = await growing.transcribe(samples, offset);
      if (open?.serial === utterance.serial) grown = next;
      else growing.transcribe(new Float32Array(0), 0).catch(() => undefined); // it closed meanwhile
      return text;
    };
  };

  const interim = () => {
    if (!open || interimRunning) return;
    const utterance = open;
    const request = interimRequest(utterance);
    if (!request) return;
    interimRunning = true;
    queue(async () => {
      const text = (await request()).trim();
      if (text !== '' && open?.serial === utterance.serial && !failed) {
        emit?.({ type: 'interim', startMs: Math.round(utterance.start / SAMPLES_PER_MS), text });
      }
    })
      .catch(() => undefined)
      .finally(() => {
        interimRunning = false;
      });
  };

  // Every frame's score passes here before the segmenter cuts with it.
  const scoredFrame = (probability: number) => {
    scored += 1;
    if (!open) {
      if (probability < POSITIVE) return;
      open = { serial: ++serial, start: (scored - 1) * FRAME_SAMPLES };
      quiet = 0;
      mark = scored;
      return;
    }
    if (probability < NEGATIVE) {
      // Speech that ended too short to be an utterance never reaches us as a segment: the
      // utterance ends here all the same, so silence is not transcribed as its interim.
      if (++quiet > REDEMPTION_FRAMES) return close();
    } else {
      quiet = 0;
    }
    if (scored - mark >= INTERIM_FRAMES) {
      mark = scored;
      interim();
    }
  };

  const vad: VadFactory = async () => {
    const processor = await options.vad();
    return {
      async process(frame) {
        const result = await processor.process(frame);
        scoredFrame(result.probability);
        return result;
      },
      destroy: () => processor.destroy(),
    };
  };

  const segmenter = createVadSegmenter(vad, {
    positiveSpeechThreshold: POSITIVE,
    negativeSpeechThreshold: NEGATIVE,
    redemptionFrames: REDEMPTION_FRAMES,
    minSpeechFrames: MIN_SPEECH_FRAMES,
    maxDurationMs: MAX_UTTERANCE_MS,
  });
  const segments = segmenter.writable.getWriter();

  const fail = (error: unknown) => {
    if (failed) return;
    failed = true;
    pair.fail(error);
    segments.abort(error).catch(() => undefined);
  };

  const transcribePieces = async (segment: Segment) => {
    const a = Math.round(segment.startOffsetMs * SAMPLES_PER_MS);
    const b = a + Math.round(segment.durationMs * SAMPLES_PER_MS);
    const endMs = Math.round(b / SAMPLES_PER_MS);
    const held = ring.slice(a, b);
    let points = [a, b];
    if (held && voices) {
      const cuts = await voices.turns(held).catch(() => [] as number[]);
      points = [a, ...cuts.map((c) => a + c).filter((p) => p > a && p < b), b];
    }
    for (let i = 0; i + 1 < points.length; i++) {
      const p = points[i];
      const q = points[i + 1];
      const last = i + 2 === points.length;
      // Audio the ring no longer holds is taken from the segment itself, whole.
      const samples = held ? ring.slice(p - PAD, q + PAD)! : segment.data;
      const text = (await options.transcriber.transcribe(samples)).trim();
      if (text === '' || failed) continue;
      const startMs = i === 0 ? Math.round(segment.startOffsetMs) : Math.round(p / SAMPLES_PER_MS);
      const result: TrackResult = { type: 'utterance', startMs, endMs: last ? endMs : Math.round(q / SAMPLES_PER_MS), text };
      if (voices) {
        const assigned = await voices.clusterer.assign(startMs, samples).catch(() => null);
        if (assigned) {
          result.voice = assigned.voice;
          result.fingerprint = assigned.fingerprint;
        }
      }
      emit?.(result);
    }
  };

  const segmentsHandled = (async () => {
    const reader = segmenter.readable.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      // The segment ends the utterance it was cut from; one that opened after its end (the
      // frames ran ahead of this loop) is the next one and stays open.
      const end = Math.round((value.startOffsetMs + value.durationMs) * SAMPLES_PER_MS);
      closeBefore(end);
      queue(() => transcribePieces(value)).catch((e) => fail(e));
    }
  })().catch((e) => fail(e));

  const pair = makeTransform<Chunk, TrackResult>({
    async transform(chunk, out) {
      emit = out;
      // Chunks of any length: positions count the samples received, not the chunks' times.
      // Frames are views of the chunk (which nobody changes once sent), except the one that
      // straddles two chunks: nothing is copied per frame but into the ring.
      const data = chunk.data;
      const write = (frame: Float32Array) => {
        ring.push(frame);
        const written = segments.write({ data: frame, index: frames, startOffsetMs: frames * FRAME_MS, durationMs: FRAME_MS, recordingId: chunk.recordingId });
        frames += 1;
        return written;
      };
      let at = 0;
      if (restLength > 0) {
        at = Math.min(FRAME_SAMPLES - restLength, data.length);
        rest.set(data.subarray(0, at), restLength);
        restLength += at;
        if (restLength < FRAME_SAMPLES) return;
        const frame = rest;
        rest = new Float32Array(FRAME_SAMPLES);
        restLength = 0;
        await write(frame);
      }
      for (; data.length - at >= FRAME_SAMPLES; at += FRAME_SAMPLES) await write(data.subarray(at, at + FRAME_SAMPLES));
      rest.set(data.subarray(at));
      restLength = data.length - at;
    },
    async flush(out) {
      emit = out;
      try {
        await segments.close();
      } catch (e) {
        fail(e);
      }
      await segmentsHandled;
      await jobs;
      close();
    },
    cancel(reason) {
      close();
      segments.abort(reason).catch(() => undefined);
    },
  });
  return pair;
}

// A stored track read in pieces of at most 30 s, one piece ahead of what is transcribed.
export const PIECE_SAMPLES = 480_000;

// The most a replay's progress says while lines may still come.
export const READ_PROGRESS_CAP = 0.99;

export function readTrack(
  invoke: Invoke,
  id: string,
  track: string,
  samples: number,
  onPiece: (count: number) => void = () => undefined,
): ReadableStream<Chunk> {
  let position = 0;
  let index = 0;
  return new ReadableStream<Chunk>(
    {
      async pull(controller) {
        const count = Math.min(PIECE_SAMPLES, samples - position);
        if (count <= 0) return controller.close();
        const bytes = await invoke<ArrayBuffer>('read_track', { id, track, from: position, count });
        const data = floatsOf(bytes);
        // A file shorter than its count ends the track where its audio ends.
        if (data.length === 0) return controller.close();
        controller.enqueue({ data, index: index++, startOffsetMs: position / SAMPLES_PER_MS, durationMs: data.length / SAMPLES_PER_MS, recordingId: id });
        position += data.length;
        onPiece(data.length);
      },
    },
    { highWaterMark: 1 },
  );
}

function floatsOf(bytes: ArrayBuffer | ArrayBufferView): Float32Array {
  const view =
    bytes instanceof ArrayBuffer ? new DataView(bytes) : new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(Math.floor(view.byteLength / 4));
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

// What the track transcription needs of the page: the core's commands, the broadcast, the
// voice activity and, for the other participants' track, the voices.
export interface TrackOptions {
  invoke: Invoke;
  emit: (event: string, payload: unknown) => void;
  vad: VadFactory;
  voices?: (speaker: string) => Promise<TrackVoices | null>;
}

interface TrackMessage {
  type: string;
  [key: string]: unknown;
}

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// The recordings' tracks as the engine's dispatch hands them over: `recordingStart`,
// `recordingStop`, `recordingReplay`, and the frames of every stream but the dictation's.
export class RecordingTranscription {
  private readonly sources = new Map<number, PushSource>();
  private readonly tags = new Map<string, number[]>();

  constructor(private readonly options: TrackOptions) {}

  handle(message: TrackMessage): void {
    const id = typeof message.id === 'string' ? message.id : String(message.id);
    const tracks = Array.isArray(message.tracks) ? message.tracks.filter(isRecord) : [];
    const spell = createRespeller(strings(message.vocabulary));
    switch (message.type) {
      case 'recordingStart':
        this.start(id, tracks, spell);
        break;
      case 'recordingStop':
        this.stop(id);
        break;
      case 'recordingReplay':
        void this.replay(id, tracks, spell);
        break;
      default:
        console.warn(`engine: ${message.type} isn't a recording message`);
    }
  }

  feed(tag: number, samples: Float32Array): void {
    // Frames of a track that isn't live (any more) are dropped.
    this.sources.get(tag)?.push(samples);
  }

  // Tags of the live tracks (for diagnostics and tests).
  get liveTags(): number[] {
    return [...this.sources.keys()];
  }

  private start(id: string, tracks: Record<string, unknown>[], spell: TextFunction): void {
    // A start for a recording that already runs replaces its tracks.
    if (this.tags.has(id)) this.stop(id);
    const tags: number[] = [];
    for (const track of tracks) {
      const tag = Number(track.tag);
      const speaker = String(track.speaker);
      if (!Number.isInteger(tag) || tag <= 0) continue;
      this.sources.get(tag)?.stop();
      const source = new PushSource();
      this.sources.set(tag, source);
      tags.push(tag);
      const stream = source.start();
      this.transcribe(id, speaker, stream, spell).catch((e) =>
        console.error(`recording ${speaker} transcript failed:`, errorText(e)),
      );
    }
    this.tags.set(id, tags);
  }

  private stop(id: string): void {
    for (const tag of this.tags.get(id) ?? []) {
      const source = this.sources.get(tag);
      if (source?.state === 'recording') source.stop();
      this.sources.delete(tag);
    }
    this.tags.delete(id);
  }

  private async replay(id: string, tracks: Record<string, unknown>[], spell: TextFunction): Promise<void> {
    const stored = tracks.map((t) => ({ speaker: String(t.speaker), samples: Math.max(0, Number(t.samples) || 0) }));
    const total = stored.reduce((sum, t) => sum + t.samples, 0) || 1;
    let read = 0;
    const progress = (args: Record<string, unknown>) =>
      call(() => this.options.invoke('transcribe_again_progress', { id, ...args })).catch((e) =>
        console.error('progress failed', errorText(e)),
      );
    try {
      await Promise.all(
        stored.map((t) => {
          const stream = readTrack(this.options.invoke, id, t.speaker, t.samples, (count) => {
            read += count;
            // Reading runs ahead of the transcripts: 100 % only once the last line is in.
            void progress({ progress: Math.min(read / total, READ_PROGRESS_CAP), done: false });
          });
          return this.transcribe(id, t.speaker, stream, spell);
        }),
      );
      void progress({ progress: 1, done: true });
    } catch (e) {
      console.error(`transcribing ${id} again failed:`, errorText(e));
      void progress({ progress: read / total, done: true, error: errorText(e) });
    }
  }

  private async transcribe(id: string, speaker: string, stream: ReadableStream<Chunk>, spell: TextFunction): Promise<void> {
    const { invoke, emit } = this.options;
    const voices = speaker === OTHERS && this.options.voices ? await this.options.voices(speaker) : null;
    const key = nextInterimKey++;
    const transcriber = createTrackTranscriber({
      transcriber: { transcribe: (samples) => invoke<string>('transcribe', bytesOf(samples)) },
      growing: { transcribe: (samples, offset) => invoke<string>('transcribe_interim', interimBytes(key, offset, samples)) },
      vad: this.options.vad,
      voices,
    });
    const reader = stream.pipeThrough(transcriber).getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const text = spell(rejoinPauses(value.text));
      if (value.type === 'interim') {
        try {
          emit('recording-partial', { id, speaker, startMs: value.startMs, text });
        } catch {
          // no window to tell
        }
        continue;
      }
      const segment: Record<string, unknown> = { startMs: value.startMs, endMs: value.endMs, text };
      if (value.voice !== undefined) segment.voice = value.voice;
      if (value.fingerprint) segment.fingerprint = Array.from(value.fingerprint);
      call(() => invoke('recording_event', { id, speaker, segment })).catch((e) =>
        console.error('recording_event failed', errorText(e)),
      );
    }
    if (voices) await reportVoices(invoke, id, speaker, voices);
  }
}

// Each track's interim texts go under a key of its own.
let nextInterimKey = 1;

// An interim piece as `transcribe_interim` takes it: key and offset (32-bit, little-endian),
// then the samples.
export function interimBytes(key: number, offset: number, samples: Float32Array): ArrayBuffer {
  const out = new ArrayBuffer(8 + samples.length * 4);
  const view = new DataView(out);
  view.setUint32(0, key >>> 0, true);
  view.setUint32(4, offset >>> 0, true);
  for (let i = 0; i < samples.length; i++) view.setFloat32(8 + i * 4, samples[i], true);
  return out;
}

// Commands may throw before returning a promise (no bridge): make every failure a rejection.
function call<T>(f: () => Promise<T>): Promise<T> {
  try {
    return f();
  } catch (e) {
    return Promise.reject(e);
  }
}
