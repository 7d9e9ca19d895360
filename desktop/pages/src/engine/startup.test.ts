import { describe, expect, it, vi } from 'vitest';
import { forwardConsole, logText, reportUncaught, startEngine, warmUp, type StartupSteps } from './startup';
import { fakeVad } from '../shared/audio/testing';

describe('engine start-up', () => {
  // A promise the test settles.
  const deferred = <T>() => {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
    return { promise, resolve, reject };
  };
  const settled = () => new Promise<void>((ok) => setTimeout(ok, 0));

  it('attaches before the model is loaded, and a processor asked for meanwhile waits for the proved model', async () => {
    const vad = fakeVad(() => 0.1);
    const model = deferred<Uint8Array>();
    const order: string[] = [];
    const started = startEngine(
      {
        loadModel: () => (order.push('load'), model.promise),
        makeFactory: () => vad.factory,
        attach: async () => void order.push('attach'),
        ready: () => void order.push('ready'),
      },
      { log: (m, e) => order.push(`${m}: ${String(e)}`) },
    );
    const engine = await started;
    expect(order).toEqual(['attach', 'load']);
    let made = false;
    const processor = engine.vad().then((p) => ((made = true), p));
    await settled();
    expect(made).toBe(false);
    model.resolve(new Uint8Array([1]));
    await engine.model;
    expect((await (await processor).process(new Float32Array(480))).probability).toBe(0.1);
    expect(order).toEqual(['attach', 'load', 'ready']);
    // The proving run's processor (one frame of silence, destroyed again), then the dictation's.
    expect([vad.created, vad.scored, vad.destroyed]).toEqual([2, 2, 1]);
  });

  it('warms the model up on frames it runs on, a few per turn of the event loop, and stops at a failure', async () => {
    const levels: number[] = [];
    const vad = fakeVad((frame) => {
      levels.push(Math.sqrt(frame.reduce((sum, x) => sum + x * x, 0) / frame.length));
      return 0;
    });
    const turns: number[] = [];
    await warmUp(vad.factory, { runs: 20, batch: 8, pause: async () => void turns.push(vad.scored) });
    expect(turns).toEqual([8, 16]);
    expect([vad.created, vad.scored, vad.destroyed]).toEqual([1, 20, 1]);
    // Above the level at which the model is skipped (-60 dBFS), below speech.
    expect(Math.min(...levels)).toBeGreaterThan(0.001);
    expect(Math.max(...levels)).toBeLessThan(0.05);

    const failing = fakeVad((_, n) => (n === 3 ? Promise.reject(new Error('trap')) : 0));
    await expect(warmUp(failing.factory, { runs: 20, pause: async () => undefined })).rejects.toThrow('trap');
    expect([failing.scored, failing.destroyed]).toEqual([4, 1]);
  });

  it('tries failed steps again after a while, keeping what already worked', async () => {
    const vad = fakeVad(() => 0.1);
    const failing = fakeVad(() => Promise.reject(new Error('bad model')));
    const logged: string[] = [];
    const waits: number[] = [];
    const wakes: Array<() => void> = [];
    let loads = 0;
    let attaches = 0;
    let made = 0;
    const steps: StartupSteps = {
      loadModel: async () => {
        loads += 1;
        if (loads === 1) throw new Error("couldn't load /models/silero_vad.onnx: HTTP 404");
        return new Uint8Array([1]);
      },
      // The second load's model fails its proving run; the third's is good.
      makeFactory: () => (made++ === 0 ? failing.factory : vad.factory),
      attach: async () => {
        attaches += 1;
        if (attaches < 3) throw 'speech engine is busy';
      },
    };
    const started = startEngine(steps, {
      log: (m, e) => logged.push(`${m}: ${e instanceof Error ? e.message : String(e)}`),
      sleep: (ms) => new Promise<void>((ok) => (waits.push(ms), wakes.push(ok))),
      firstDelayMs: 1000,
      maxDelayMs: 3000,
    });
    await settled();
    // Both failed once and wait: a processor asked for now gets the model's failure.
    expect(logged).toEqual([
      'speech engine failed to start: speech engine is busy',
      "voice-activity model failed to load: couldn't load /models/silero_vad.onnx: HTTP 404",
    ]);
    let engineFactory: Awaited<typeof started> | null = null;
    void started.then((e) => (engineFactory = e));
    while (engineFactory === null || waits.length < 4) {
      wakes.shift()?.();
      await settled();
    }
    const engine = engineFactory as Awaited<typeof started>;
    await expect(engine.vad()).rejects.toThrow('bad model');
    wakes.shift()?.();
    await engine.model;
    expect(await engine.vad()).toBeDefined();
    expect([loads, attaches, made]).toEqual([3, 3, 2]);
    expect(waits).toEqual([1000, 1000, 2000, 2000]);
    expect(logged.slice(2)).toEqual([
      'speech engine failed to start: speech engine is busy',
      'voice-activity model failed to load: bad model',
    ]);
    expect(failing.destroyed).toBe(1);
  });

  it('attaches nothing while the page fails its check, and loads nothing', async () => {
    const attach = vi.fn(async () => undefined);
    const loadModel = vi.fn(async () => new Uint8Array());
    let checks = 0;
    const logged: unknown[] = [];
    await startEngine(
      {
        check: () => {
          if (++checks < 3) throw new Error('this page runs no WebAssembly');
          expect([attach.mock.calls.length, loadModel.mock.calls.length]).toEqual([0, 0]);
        },
        loadModel,
        makeFactory: () => fakeVad(() => 0).factory,
        attach,
      },
      { log: (m, e) => logged.push(`${m}: ${(e as Error).message}`), sleep: async () => undefined },
    );
    expect(logged).toEqual([
      'speech engine failed to start: this page runs no WebAssembly',
      'speech engine failed to start: this page runs no WebAssembly',
    ]);
    expect(attach).toHaveBeenCalledTimes(1);
  });
});

describe('engine log', () => {
  it('joins console arguments as the core log wants them', () => {
    const noStack = new Error('plain');
    noStack.stack = undefined;
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(logText(['dictation_event failed', 'missing field `text`', noStack, { a: 1 }, 3, undefined, cyclic])).toBe(
      'dictation_event failed missing field `text` plain {"a":1} 3 undefined [object Object]',
    );
    const withStack = new Error('boom');
    expect(logText([withStack])).toBe(withStack.stack);
    // JavaScriptCore's stack: frames only; the message must still reach the log.
    const framesOnly = new TypeError('WebAssembly SIMD is not supported');
    framesOnly.stack = '@mivona://localhost/assets/engine.js:1:2115\nstartEngine@mivona://localhost/assets/engine.js:8:769';
    expect(logText(['speech engine failed to start', framesOnly])).toBe(
      `speech engine failed to start TypeError: WebAssembly SIMD is not supported\n${framesOnly.stack}`,
    );
  });

  it('forwards warnings and errors to engine_log after the console, and survives a missing bridge', async () => {
    const seen: string[] = [];
    const target = { warn: (...a: unknown[]) => seen.push(`warn ${a.join(' ')}`), error: (...a: unknown[]) => seen.push(`error ${a.join(' ')}`) };
    const sent: unknown[] = [];
    forwardConsole(target, async (command, args) => {
      sent.push({ command, args });
      return null as never;
    });
    target.warn('engine:', 'odd');
    target.error('bad');
    expect(seen).toEqual(['warn engine: odd', 'error bad']);
    expect(sent).toEqual([
      { command: 'engine_log', args: { level: 'warn', message: 'engine: odd' } },
      { command: 'engine_log', args: { level: 'error', message: 'bad' } },
    ]);

    const lonely = { warn: (..._: unknown[]) => undefined, error: (..._: unknown[]) => undefined };
    forwardConsole(lonely, () => {
      throw new Error('the core bridge is not available in this page');
    });
    expect(() => lonely.error('still fine')).not.toThrow();
  });

  it('reports uncaught errors and unhandled rejections', () => {
    const target = new EventTarget();
    const log = { warn: vi.fn(), error: vi.fn() };
    reportUncaught(target, log);
    const err = new Error('kaput');
    target.dispatchEvent(Object.assign(new Event('error'), { error: err, message: 'kaput' }));
    target.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'Cannot stop: source is inactive' }));
    expect(log.error.mock.calls).toEqual([
      ['uncaught:', err],
      ['unhandled rejection:', 'Cannot stop: source is inactive'],
    ]);
  });
});
