// What the engine page does when its script loads: its warnings and errors reach the core's
// log, and the speech engine starts (voice-activity model, a proving run, the channel to the
// core). A start-up that fails is tried again after a while, so a passing fault (a slow asset,
// a busy core) doesn't leave every later dictation failing until the program restarts.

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
  // The voice-activity model's bytes.
  loadModel(): Promise<Uint8Array>;
  makeFactory(model: Uint8Array): VadFactory;
  // Registers the channel with the core; from then on messages arrive.
  attach(vad: VadFactory): Promise<void>;
}

export interface RetryOptions {
  firstDelayMs?: number;
  maxDelayMs?: number;
  log?: (message: string, error: unknown) => void;
  sleep?: (ms: number) => Promise<void>;
}

const WARM_UP_SAMPLES = 480;

// Resolves with the factory once the engine is attached. Steps that succeeded are not redone
// on a retry: a loaded model stays loaded while the attachment is tried again.
export async function startEngine(steps: StartupSteps, options: RetryOptions = {}): Promise<VadFactory> {
  const first = options.firstDelayMs ?? 1000;
  const max = options.maxDelayMs ?? 30_000;
  const log = options.log ?? ((m, e) => console.error(m, e));
  const sleep = options.sleep ?? ((ms) => new Promise<void>((ok) => setTimeout(ok, ms)));
  let factory: VadFactory | null = null;
  for (let attempt = 0; ; attempt++) {
    try {
      if (!factory) {
        const made = steps.makeFactory(await steps.loadModel());
        // Proves the runtime and the model before anything is attached.
        const processor = await made();
        try {
          await processor.process(new Float32Array(WARM_UP_SAMPLES));
        } finally {
          processor.destroy();
        }
        factory = made;
      }
      await steps.attach(factory);
      return factory;
    } catch (e) {
      log('speech engine failed to start', e);
      await sleep(Math.min(first * 2 ** attempt, max));
    }
  }
}
