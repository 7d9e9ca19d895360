// The hidden engine page: voice activity, utterance cutting and text processing for the core.
// It shows nothing; everything it does arrives over its channel and leaves through commands.

import * as ort from 'onnxruntime-web/wasm';
import wasmUrl from 'onnxruntime-web/ort-wasm-simd-threaded.wasm?url';
import { Channel, invoke } from '../bridge';
import { createSileroVad, exclusiveRuntime, type OrtRuntime } from '../shared/audio/silero';
import type { VadFactory } from '../shared/audio/types';
import { Engine } from './engine';
import { voicesFor, VoiceModelCache } from './trackVoices';
import { forwardConsole, reportUncaught, startEngine, warmUp } from './startup';

forwardConsole(console, invoke);
reportUncaught(window, console);

// One WebAssembly thread, and the runtime's module from the page's own assets: nothing is
// fetched from the network.
ort.env.wasm.numThreads = 1;
ort.env.wasm.wasmPaths = { wasm: wasmUrl };

// Every session of the page (voice activity of the dictation and of recording tracks, the voice
// models) goes through this one runtime, which lets a single call into the module run at a time.
const runtime = exclusiveRuntime(ort as unknown as OrtRuntime);

const MODEL_PATH = '/models/silero_vad.onnx';

async function loadModel(): Promise<Uint8Array> {
  const response = await fetch(MODEL_PATH);
  if (!response.ok) throw new Error(`couldn't load ${MODEL_PATH}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

let engine: Engine | null = null;
let factory: VadFactory | null = null;

// The warm-up's compiling pays off in meetings and voice notes, whose tracks run the model for
// as long as they last, not in a dictation's few seconds: it waits for the first recording of
// the run (and for the model) instead of costing every start seconds of CPU.
let modelReady = false;
let recordingSeen = false;
let warmedUp = false;
function warmUpWhenNeeded(): void {
  if (warmedUp || !modelReady || !recordingSeen || !factory) return;
  warmedUp = true;
  warmUp(factory).catch((e) => console.warn('voice-activity warm-up failed:', e));
}
function isRecordingStart(message: unknown): boolean {
  return typeof message === 'object' && message !== null && (message as { type?: unknown }).type === 'recordingStart';
}

void startEngine({
  check() {
    if (typeof WebAssembly !== 'object') throw new Error('this page runs no WebAssembly');
  },
  loadModel,
  makeFactory: (model) => (factory = createSileroVad(runtime, model)),
  async attach(vad) {
    const models = new VoiceModelCache(invoke);
    engine ??= new Engine({ invoke, vad, voices: (speaker) => voicesFor(speaker, models, runtime) });
    const handle = engine.handle;
    const channel = new Channel((message: unknown) => {
      if (!recordingSeen && isRecordingStart(message)) {
        recordingSeen = true;
        warmUpWhenNeeded();
      }
      handle(message);
    });
    await invoke('attach_engine', { channel });
  },
  ready() {
    invoke('engine_log', { level: 'info', message: 'voice-activity model ready' }).catch(() => undefined);
    modelReady = true;
    warmUpWhenNeeded();
  },
});
