// What the engine page does when its script loads: its warnings and errors reach the core's
// log, and the speech engine starts (the channel to the core, and meanwhile the voice-activity
// model with a proving run).

import type { VadFactory } from '../shared/audio/types';
import type { Invoke } from './cleanup';

// Joins console arguments the way the core's log wants them.
export function logText(args: readonly unknown[]): string {
  return args
    .map((a) => {
      if (a instanceof Error) {
        if (!a.stack) return a.message;
        // JavaScriptCore's stack holds only the frames (V8's starts with the message): without
        // the message the log wouldn't say why, for example, the engine failed to start.
        return a.stack.includes(a.message) ? a.stack : `${a.name}: ${a.message}\n${a.stack}`;
      }
      if (typeof a === 'string') return a;
      try {
        return JSON.stringify(a) ?? String(a);
      } catch {
        return String(a);
      }
    })
    .join(' ');
}

interface ConsoleLike {
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export function forwardConsole(target: ConsoleLike, invoke: Invoke): void {
  for (const level of ['warn', 'error'] as const) {
    const own = target[level].bind(target);
    target[level] = (...args: unknown[]) => {
      own(...args);
      try {
        invoke('engine_log', { level, message: logText(args) }).catch(() => undefined);
      } catch {
        // no bridge: the console is all there is
      }
    };
  }
}

export function reportUncaught(target: EventTarget, log: ConsoleLike): void {
  target.addEventListener('error', (e) => {
    const event = e as ErrorEvent;
    log.error('uncaught:', event.error ?? event.message);
  });
  target.addEventListener('unhandledrejection', (e) => {
    log.error('unhandled rejection:', (e as PromiseRejectionEvent).reason);
  });
}

export interface StartupSteps {
  // Throws when this page can't run the voice-activity model at all (a WebKit without
  // WebAssembly): then nothing is attached, and a dictation is told the engine isn't running.
  check?(): void;
  // The voice-activity model's bytes.
  loadModel(): Promise<Uint8Array>;
  makeFactory(model: Uint8Array): VadFactory;
  // Registers the channel with the core; from then on messages arrive.
  attach(vad: VadFactory): Promise<void>;
  // Told once the voice-activity model has passed its proving run.
  ready?(): void;
}

export interface RetryOptions {
  firstDelayMs?: number;
  maxDelayMs?: number;
  log?: (message: string, error: unknown) => void;
  sleep?: (ms: number) => Promise<void>;
}

export interface StartedEngine {
  // The factory the engine was attached with: its processors wait for the model.
  vad: VadFactory;
  // Settles once the model has passed its proving run (retried after failures until it does).
  model: Promise<void>;
}

const WARM_UP_SAMPLES = 480;

export interface WarmUpOptions {
  runs?: number;
  // Runs between two turns of the event loop.
  batch?: number;
  pause?: () => Promise<void>;
}

// The script engine compiles a WebAssembly function at its top tier only once it has run
// often, and the voice-activity model's functions get there only after thousands of frames:
// without this, that compiling (seconds of CPU on helper threads, with the model running
// slower meanwhile) happens in the first minutes of speech of the first meeting. Runs the
// model on quiet noise (loud enough that it isn't skipped) a few frames per turn of the
// event loop, so a dictation's frames go between them; stops at the first failure.
export async function warmUp(vad: VadFactory, options: WarmUpOptions = {}): Promise<void> {
  const runs = options.runs ?? WARM_UP_RUNS;
  const batch = options.batch ?? 8;
  const pause = options.pause ?? (() => new Promise<void>((ok) => setTimeout(ok, 0)));
  const processor = await vad();
  try {
    const frame = new Float32Array(WARM_UP_SAMPLES);
    let seed = 1;
    for (let i = 0; i < runs; i++) {
      for (let k = 0; k < frame.length; k++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        frame[k] = (seed / 0x1_0000_0000 - 0.5) * 0.02;
      }
      await processor.process(frame);
      if ((i + 1) % batch === 0) await pause();
    }
  } finally {
    processor.destroy();
  }
}
const WARM_UP_RUNS = 4000;

// Attaches the engine first and makes the voice-activity model ready meanwhile: fetching and
// compiling the runtime's WebAssembly takes seconds, and a dictation needs its first scores
// only after the user started speaking, so its audio waits in its stream for the model instead
// of the press being refused. The attached factory makes processors once the model is ready; a
// dictation that asks while an attempt to load it fails gets that failure. Failed steps are
// tried again after a while, so a passing fault (a slow asset, a busy core) doesn't leave every
// later dictation failing until the program restarts; steps that succeeded are not redone.
// Resolves once the engine is attached.
export async function startEngine(steps: StartupSteps, options: RetryOptions = {}): Promise<StartedEngine> {
  const first = options.firstDelayMs ?? 1000;
  const max = options.maxDelayMs ?? 30_000;
  const log = options.log ?? ((m, e) => console.error(m, e));
  const sleep = options.sleep ?? ((ms) => new Promise<void>((ok) => setTimeout(ok, ms)));
  const delay = (attempt: number) => Math.min(first * 2 ** attempt, max);

  // The page's own limits are known at once; nothing is attached that could never score a frame.
  for (let attempt = 0; ; attempt++) {
    try {
      steps.check?.();
      break;
    } catch (e) {
      log('speech engine failed to start', e);
      await sleep(delay(attempt));
    }
  }

  let current!: Promise<VadFactory>; // the latest attempt at the model, set before anyone asks
  const prove = async (): Promise<VadFactory> => {
    const made = steps.makeFactory(await steps.loadModel());
    // Proves the runtime and the model before any dictation gets them.
    const processor = await made();
    try {
      await processor.process(new Float32Array(WARM_UP_SAMPLES));
    } finally {
      processor.destroy();
    }
    return made;
  };
  const vad: VadFactory = async () => (await current)();

  // The attachment goes out first: the model's loading starts in the same turn, after it.
  const attached = (async () => {
    for (let attempt = 0; ; attempt++) {
      try {
        await steps.attach(vad);
        return;
      } catch (e) {
        log('speech engine failed to start', e);
        await sleep(delay(attempt));
      }
    }
  })();
  const model = (async () => {
    for (let attempt = 0; ; attempt++) {
      current = prove();
      current.catch(() => undefined);
      try {
        await current;
        steps.ready?.();
        return;
      } catch (e) {
        log('voice-activity model failed to load', e);
        await sleep(delay(attempt));
      }
    }
  })();
  await attached;
  return { vad, model };
}
