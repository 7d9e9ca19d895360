import { SAMPLE_RATE, type Chunk } from './types';

export type SourceState = 'inactive' | 'recording';

// Turns sample arrays pushed by the caller (audio frames from the core) into a stream of
// timed chunks. Times count the samples pushed since `start`, so a new start restarts them.
export class PushSource extends EventTarget {
  private currentState: SourceState = 'inactive';
  private controller: ReadableStreamDefaultController<Chunk> | null = null;
  private index = 0;
  private total = 0;
  recordingId = '';

  constructor(readonly sampleRate = SAMPLE_RATE) {
    super();
  }

  get state(): SourceState {
    return this.currentState;
  }

  start(): ReadableStream<Chunk> {
    if (this.currentState !== 'inactive') throw new Error(`Cannot start: source is ${this.currentState}`);
    this.recordingId = `rec_${uuid()}`;
    this.index = 0;
    this.total = 0;
    const stream = new ReadableStream<Chunk>({
      start: (c) => {
        this.controller = c;
      },
      cancel: () => {
        this.controller = null;
      },
    });
    this.setState('recording');
    return stream;
  }

  push(samples: Float32Array): void {
    if (this.currentState !== 'recording' || !this.controller || samples.length === 0) return;
    const chunk: Chunk = {
      data: samples.slice(),
      index: this.index++,
      startOffsetMs: (this.total / this.sampleRate) * 1000,
      durationMs: (samples.length / this.sampleRate) * 1000,
      recordingId: this.recordingId,
    };
    this.total += samples.length;
    try {
      this.controller.enqueue(chunk);
    } catch {
      // the stream was closed under us: nothing more to deliver
    }
  }

  stop(): void {
    if (this.currentState === 'inactive') throw new Error('Cannot stop: source is inactive');
    const c = this.controller;
    this.controller = null;
    try {
      c?.close();
    } catch {
      // already closed or errored by its reader
    }
    this.setState('inactive');
  }

  private setState(state: SourceState): void {
    this.currentState = state;
    this.dispatchEvent(new CustomEvent<SourceState>('statechange', { detail: state }));
  }
}

function uuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
