// The engine page's dispatch and the life of one dictation: the core's messages and audio
// frames come in over one channel, results go back through commands.

import { emit } from '../bridge';
import { PushSource } from '../shared/audio/pushSource';
import type { VadFactory } from '../shared/audio/types';
import { errorText } from '../shared/errors';
import type { VoiceCommand } from '../shared/types';
import { compileVoiceCommands, mergeVoiceCommands } from '../shared/voice-commands';
import { CleanupRoutes, routeTable, type Batch, type Invoke, type LiveCleanup } from './cleanup';
import { finalStages, type Stage, type StagedDictation } from './stages';
import { bytesOf, createStreamingTranscriber, type StreamingResult, type StreamingTranscriber } from './streaming';
import { RecordingTranscription } from './tracks';
import type { TrackVoices } from './trackVoices';
import { createRespeller, fitToCaret, identity, rejoinPauses, type CleanupContext, type TextFunction } from './text';

// Results to the core, as `dictation_event` carries them.
export type DictationEvent =
  | { type: 'speech'; speaking: boolean }
  | { type: 'partial'; text: string; committed: string; live: string | null; seq: number; epoch: number; submit: boolean }
  | { type: 'final'; text: string; epoch: number; cleanup?: string; stages?: Stage[] }
  | { type: 'error'; message: string };

// Where recording tracks plug in: messages about recordings and frames of every stream but 0.
export interface RecordingTracks {
  handle(message: { type: string; [key: string]: unknown }): void;
  feed(tag: number, samples: Float32Array): void;
}

export interface EngineOptions {
  invoke: Invoke;
  vad: VadFactory;
  routes?: CleanupRoutes;
  // The recordings' tracks; by default transcribed here with the same voice activity.
  tracks?: RecordingTracks;
  // For the other participants' track: its voices, when the speaker models can be had.
  voices?: (speaker: string) => Promise<TrackVoices | null>;
  // The broadcast of interim track text (the bridge's by default).
  emit?: (event: string, payload: unknown) => void;
  // Overrides of the dictation defaults (tests use shorter intervals).
  interimIntervalMs?: number;
}

type Layers = Record<string, boolean>;

class DictationRun implements StagedDictation {
  dictation!: StreamingTranscriber;
  reader: ReadableStreamDefaultReader<StreamingResult> | null = null;
  cancelled = false;
  applyCleanup = false;
  speaking = false;
  latest: Extract<StreamingResult, { type: 'partial' }> | null = null;
  context: CleanupContext = {};
  cleanup: LiveCleanup | null = null;
  rejoin: TextFunction = identity;
  spell: TextFunction = identity;
  commands: TextFunction = identity;
  fit: (text: string, context: CleanupContext | undefined) => string = identity;

  constructor(
    readonly id: number,
    readonly source: PushSource,
    public layers: Layers,
    readonly vocabulary: string[],
    readonly commandsList: VoiceCommand[] | null,
    readonly routeLog: readonly string[],
  ) {}

  // The text around the caret with the custom words ahead of the words found on screen.
  get cleanupContext(): CleanupContext {
    const vocabulary = [...new Set([...this.vocabulary, ...(this.context.vocabulary ?? [])])];
    return { ...this.context, vocabulary };
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);

export class Engine {
  private current: DictationRun | null = null;
  private readonly invoke: Invoke;
  private readonly routes: CleanupRoutes;
  private readonly tracks: RecordingTracks;

  constructor(private readonly options: EngineOptions) {
    this.invoke = options.invoke;
    this.routes = options.routes ?? new CleanupRoutes(routeTable(options.invoke));
    this.tracks =
      options.tracks ??
      new RecordingTranscription({ invoke: options.invoke, vad: options.vad, voices: options.voices, emit: options.emit ?? emit });
  }

  // The channel's message handler.
  readonly handle = (message: unknown): void => {
    if (message instanceof ArrayBuffer || ArrayBuffer.isView(message)) {
      this.frame(message);
      return;
    }
    if (!isObject(message) || typeof message.type !== 'string') {
      console.warn('engine: a message without a type was dropped');
      return;
    }
    const m = message as { type: string; [key: string]: unknown };
    const run = this.current && m.id === this.current.id ? this.current : null;
    switch (m.type) {
      case 'start':
        this.start(m);
        break;
      case 'layers':
        if (run && isObject(m.layers)) {
          run.layers = m.layers as Layers;
          this.applyLayers(run);
        }
        break;
      case 'context':
        if (run) {
          if (isObject(m.context)) run.context = { ...run.context, ...(m.context as CleanupContext) };
          this.refresh(run);
        }
        break;
      case 'stop':
        if (run) {
          run.applyCleanup = m.cleanup === true;
          stopSource(run);
        }
        break;
      case 'cancel':
        if (run) {
          run.cancelled = true;
          run.applyCleanup = false;
          stopSource(run);
        }
        break;
      case 'checkpoint':
        if (run && typeof m.seq === 'number') run.dictation.checkpoint(m.seq);
        break;
      case 'recordingStart':
      case 'recordingStop':
      case 'recordingReplay':
        this.tracks.handle(m);
        break;
      default:
        console.warn(`engine: unknown message type ${JSON.stringify(m.type)}`);
    }
  };

  // Whether a dictation is current (for tests and diagnostics).
  get currentId(): number | null {
    return this.current?.id ?? null;
  }

  private frame(message: ArrayBuffer | ArrayBufferView): void {
    const buffer = message instanceof ArrayBuffer ? message : message.buffer;
    const offset = message instanceof ArrayBuffer ? 0 : message.byteOffset;
    const length = message.byteLength;
    if (length < 4) return;
    const stream = new DataView(buffer, offset, 4).getUint32(0, true);
    const samples = floatsOf(buffer, offset + 4, (length - 4) >> 2);
    if (stream === 0) this.current?.source.push(samples);
    else this.tracks.feed(stream, samples);
  }

  private start(m: Record<string, unknown>): void {
    // A dictation the core has given up on must not keep its source, voice-activity session
    // and interim timer alive: end it before the new one starts.
    if (this.current) this.abandon(this.current);

    this.routes.clearLog();
    const run = new DictationRun(
      typeof m.id === 'number' ? m.id : Number(m.id),
      new PushSource(),
      isObject(m.layers) ? (m.layers as Layers) : {},
      strings(m.vocabulary),
      Array.isArray(m.commands) ? (m.commands as VoiceCommand[]) : null,
      this.routes.log,
    );
    run.dictation = createStreamingTranscriber({
      transcriber: { transcribe: (samples) => this.invoke<string>('transcribe', bytesOf(samples)) },
      vad: this.options.vad,
      onSpeech: (speaking) => this.speechChanged(run, speaking),
      interimIntervalMs: this.options.interimIntervalMs ?? 500,
      padMs: 200,
      maxSegmentMs: 20_000,
      vadOptions: { positiveSpeechThreshold: 0.5, negativeSpeechThreshold: 0.35, redemptionFrames: 14, minSpeechFrames: 3 },
    });
    run.cleanup = this.routes.cleanupFor(strings(m.cleanup), (batch) => this.cleaned(run, batch));
    this.applyLayers(run);
    this.current = run;
    void this.pipe(run);
  }

  private abandon(run: DictationRun): void {
    run.cancelled = true;
    run.applyCleanup = false;
    stopSource(run);
    run.reader?.cancel(new Error('a new dictation started')).catch(() => undefined);
    if (this.current === run) this.current = null;
  }

  private async pipe(run: DictationRun): Promise<void> {
    try {
      const reader = run.source.start().pipeThrough(run.dictation).getReader();
      run.reader = reader;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (run.cancelled) continue;
        if (value.type === 'partial') {
          run.latest = value;
          this.report(run, value);
          this.offerCleanup(run);
        } else {
          const result = await finalStages(run, value.text);
          if (!run.cancelled) {
            this.send(run, { type: 'final', text: result.text, epoch: value.epoch, cleanup: result.cleanup, stages: result.stages });
          }
        }
      }
    } catch (e) {
      if (!run.cancelled) this.send(run, { type: 'error', message: `Speech pipeline failed: ${errorText(e)}` });
    } finally {
      if (this.current === run) this.current = null;
    }
  }

  private applyLayers(run: DictationRun): void {
    const on = (name: string) => run.layers[name] !== false;
    run.rejoin = on('pauses') ? rejoinPauses : identity;
    run.spell = on('vocabulary') ? createRespeller(run.vocabulary) : identity;
    run.commands = on('commands')
      ? compileVoiceCommands(mergeVoiceCommands(run.commandsList), ({ phrase, action }) =>
          this.debug('keyword', `Heard "${phrase}"`, action),
        )
      : identity;
    run.fit = on('fit') ? fitToCaret : identity;
  }

  private processed(run: DictationRun): TextFunction {
    return (t) => run.commands(run.spell(run.rejoin(t)));
  }

  private shown(run: DictationRun, text: string): string {
    return this.processed(run)(text).replace('\r', '');
  }

  private report(run: DictationRun, p: Extract<StreamingResult, { type: 'partial' }>): void {
    const text = this.shown(run, p.text);
    const committed = this.shown(run, p.committed);
    const liveCleanup = run.layers.live !== false && run.cleanup ? run.cleanup.live(text) : text;
    const live = run.fit(liveCleanup, run.cleanupContext);
    const submit = this.processed(run)(p.committed).endsWith('\r');
    this.send(run, { type: 'partial', text, committed, live, seq: p.seq, epoch: p.epoch, submit });
  }

  private offerCleanup(run: DictationRun): void {
    if (!run.latest || !run.cleanup) return;
    run.cleanup.offer(this.shown(run, run.latest.committed), run.cleanupContext, !run.speaking);
  }

  private refresh(run: DictationRun): void {
    if (run.latest && !run.cancelled) this.report(run, run.latest);
  }

  private speechChanged(run: DictationRun, speaking: boolean): void {
    if (run.cancelled) return;
    this.send(run, { type: 'speech', speaking });
    run.speaking = speaking;
    if (!speaking) this.offerCleanup(run);
  }

  private cleaned(run: DictationRun, batch: Batch): void {
    const source = batch.source.trim();
    const cleaned = batch.cleaned.trim();
    if (batch.rejected !== null) {
      this.debug('refine', 'Cleanup kept the original', `"${source}"\n${batch.rejected}`);
    } else if (cleaned === source) {
      this.debug('refine', 'Cleaned while you talked: no change', `${batch.ms} ms`);
    } else {
      this.debug('refine', 'Cleaned while you talked', `${batch.ms} ms\n- ${source}\n+ ${cleaned}`);
    }
    this.refresh(run);
  }

  private send(run: DictationRun, event: DictationEvent): void {
    call(() => this.invoke('dictation_event', { id: run.id, event })).catch((e) =>
      console.error('dictation_event failed', e),
    );
  }

  private debug(kind: string, label: string, detail: string): void {
    call(() => this.invoke('debug_event', { kind, label, detail })).catch(() => undefined);
  }
}

// The frame's samples (little-endian, as every machine this runs on): a view of the frame's
// own buffer where they are aligned, so no sample is touched in script.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

function floatsOf(buffer: ArrayBufferLike, offset: number, count: number): Float32Array {
  if (LITTLE_ENDIAN && offset % 4 === 0) return new Float32Array(buffer, offset, count);
  const view = new DataView(buffer, offset, count * 4);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

function stopSource(run: DictationRun): void {
  // A stop after the source already stopped (a cancel after a stop) has nothing left to do.
  if (run.source.state === 'recording') run.source.stop();
}

// Commands may throw before returning a promise (no bridge): make every failure a rejection.
function call<T>(f: () => Promise<T>): Promise<T> {
  try {
    return f();
  } catch (e) {
    return Promise.reject(e);
  }
}
