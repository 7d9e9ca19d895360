import { SAMPLE_RATE, type VadFactory, type VadProcessor } from './types';

// The part of ONNX Runtime Web the processor needs; the runtime itself is handed in, so only
// the engine page loads it.
export interface OrtTensor {
  readonly data: unknown;
}
export interface OrtSession {
  run(feeds: Record<string, OrtTensor>): Promise<Record<string, OrtTensor>>;
  release(): Promise<void>;
}
export interface OrtRuntime {
  InferenceSession: { create(model: Uint8Array, options?: object): Promise<OrtSession> };
  Tensor: new (type: 'float32' | 'int64', data: Float32Array | BigInt64Array, dims: readonly number[]) => OrtTensor;
}

// The runtime with every call into it (session creation, runs, releases) taken one at a time,
// whichever session it is for. All sessions share one WebAssembly instance, and a run holds
// space on that instance's stack across its awaits: a second run starting meanwhile (a
// dictation's voice activity while a recording track's runs, say) hands the first a stack that
// is no longer its own, and the module traps ("Out of bounds memory access") or answers with
// garbage. The page wraps the runtime once and hands only the wrapped one out.
export function exclusiveRuntime(ort: OrtRuntime): OrtRuntime {
  let queue: Promise<unknown> = Promise.resolve();
  const exclusive = <T>(job: () => Promise<T>): Promise<T> => {
    const result = queue.then(job);
    queue = result.catch(() => undefined);
    return result;
  };
  const wrap = (session: OrtSession): OrtSession => {
    // Sessions also carry their input and output names, which the voice models read.
    const named = session as OrtSession & { inputNames?: readonly string[]; outputNames?: readonly string[] };
    return {
      run: (feeds) => exclusive(() => session.run(feeds)),
      release: () => exclusive(() => session.release()),
      get inputNames() {
        return named.inputNames;
      },
      get outputNames() {
        return named.outputNames;
      },
    } as OrtSession;
  };
  return {
    InferenceSession: {
      create: (model, options) => exclusive(() => ort.InferenceSession.create(model, options)).then(wrap),
    },
    Tensor: ort.Tensor,
  };
}

export interface SileroOptions {
  sessionOptions?: object;
}

// Silero v5 looks at 576 samples per run (a 480-sample frame runs with the last 96 samples
// before it in front) and carries 2 x 128 floats of recurrent state from run to run.
const WINDOW = 576;
const STATE = 2 * 1 * 128;

// A frame whose root mean square stays at or below -60 dBFS (exact zeros: a muted microphone,
// a system-audio tap while nothing plays) skips the model once more than QUIET_FRAMES such
// frames came in a row and the model's last score was below CALM_SCORE: it scores what the
// model last said, and the state is carried unchanged to the next frame that runs. The model
// keeps running through short pauses and for as long as it hears speech, however quiet.
const QUIET_RMS = 0.001;
const QUIET_FRAMES = 24;
const CALM_SCORE = 0.1;

function quiet(frame: Float32Array): boolean {
  let sum = 0;
  for (let i = 0; i < frame.length; i++) sum += frame[i] * frame[i];
  return sum <= QUIET_RMS * QUIET_RMS * frame.length;
}

export function createSileroVad(ort: OrtRuntime, model: Uint8Array, options: SileroOptions = {}): VadFactory {
  const sessionOptions = options.sessionOptions ?? { executionProviders: ['wasm'] };
  return async () => {
    const session = await ort.InferenceSession.create(model, sessionOptions);
    return sileroProcessor(ort, session);
  };
}

function sileroProcessor(ort: OrtRuntime, session: OrtSession): VadProcessor {
  // One window, one state and their tensors for the processor's life: a run copies its inputs
  // into the runtime's memory, and runs go one at a time, so each run refills them in place
  // instead of allocating per 30 ms frame.
  const window = new Float32Array(WINDOW);
  const state = new Float32Array(STATE);
  const sr = new ort.Tensor('int64', BigInt64Array.from([BigInt(SAMPLE_RATE)]), []);
  const feeds = { input: new ort.Tensor('float32', window, [1, WINDOW]), state: new ort.Tensor('float32', state, [2, 1, 128]), sr };
  let queue: Promise<unknown> = Promise.resolve();
  let destroyed = false;
  let quietFrames = 0;
  let score = 0;

  const run = async (frame: Float32Array) => {
    if (destroyed) throw new Error('Silero VAD provider was destroyed');
    if (frame.length >= WINDOW) {
      window.set(frame.subarray(frame.length - WINDOW));
    } else {
      window.copyWithin(0, frame.length);
      window.set(frame, WINDOW - frame.length);
    }
    quietFrames = quiet(frame) ? quietFrames + 1 : 0;
    if (quietFrames > QUIET_FRAMES && score < CALM_SCORE) return { probability: score };
    const out = await session.run(feeds);
    state.set(out.stateN.data as Float32Array);
    score = (out.output.data as Float32Array)[0];
    return { probability: score };
  };

  return {
    process(frame) {
      // One run at a time, in call order, whether the earlier ones failed or not.
      const result = queue.then(() => run(frame));
      queue = result.catch(() => undefined);
      return result;
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      // Freeing the session keeps the runtime busy for several milliseconds in one go: it waits
      // for a task of its own, so that what the stream's end set off (a dictation's final
      // result on its way out) goes first.
      setTimeout(() => {
        queue.then(() => session.release()).catch(() => undefined);
      }, 0);
    },
  };
}
