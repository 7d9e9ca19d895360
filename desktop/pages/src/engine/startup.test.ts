import { describe, expect, it, vi } from 'vitest';
import { forwardConsole, logText, reportUncaught, startEngine, type StartupSteps } from './startup';
import { fakeVad } from '../shared/audio/testing';

describe('engine start-up', () => {
  it('tries again after a failed start-up, keeping what already worked, until it is attached', async () => {
    const vad = fakeVad(() => 0.1);
    const logged: string[] = [];
    const waits: number[] = [];
    let loads = 0;
    let attaches = 0;
    const steps: StartupSteps = {
      loadModel: async () => {
        loads += 1;
        if (loads === 1) throw new Error("couldn't load /models/silero_vad.onnx: HTTP 404");
        return new Uint8Array([1]);
      },
      makeFactory: () => vad.factory,
      attach: async () => {
        attaches += 1;
        if (attaches < 3) throw 'speech engine is busy';
      },
    };
    const factory = await startEngine(steps, {
      log: (m, e) => logged.push(`${m}: ${e instanceof Error ? e.message : String(e)}`),
      sleep: async (ms) => void waits.push(ms),
      firstDelayMs: 1000,
      maxDelayMs: 3000,
    });
    expect(factory).toBe(vad.factory);
    expect([loads, attaches]).toEqual([2, 3]);
    expect(waits).toEqual([1000, 2000, 3000]);
    expect(logged).toEqual([
      "speech engine failed to start: couldn't load /models/silero_vad.onnx: HTTP 404",
      'speech engine failed to start: speech engine is busy',
      'speech engine failed to start: speech engine is busy',
    ]);
    // The proving run: one processor, one frame of silence, destroyed again.
    expect([vad.created, vad.scored, vad.destroyed]).toEqual([1, 1, 1]);
  });

  it('does not attach an engine whose model fails its proving run', async () => {
    const attach = vi.fn(async () => undefined);
    const failing = fakeVad(() => Promise.reject(new Error('bad model')));
    const good = fakeVad(() => 0);
    let made = 0;
    const logged: unknown[] = [];
    await startEngine(
      { loadModel: async () => new Uint8Array(), makeFactory: () => (made++ === 0 ? failing.factory : good.factory), attach },
      { log: (_, e) => logged.push(e), sleep: async () => undefined },
    );
    expect(logged).toEqual([new Error('bad model')]);
    expect(failing.destroyed).toBe(1);
    expect(attach).toHaveBeenCalledTimes(1);
    expect(attach).toHaveBeenCalledWith(good.factory);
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
