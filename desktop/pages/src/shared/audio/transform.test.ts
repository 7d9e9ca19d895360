import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeTransform, type Transform } from './transform';

setFlagsFromString('--expose-gc');
const collectGarbage = runInNewContext('gc') as () => void;

// WebKit's streams as far as memory goes: the page's global object holds every WritableStream's
// underlying sink for as long as the stream object lives, and the stream lives on while the
// sink leads back to it, so a sink kept for good is the fair model here.
const keptSinks: unknown[] = [];
class KeepingWritableStream<W> extends WritableStream<W> {
  constructor(sink?: UnderlyingSink<W>, strategy?: QueuingStrategy<W>) {
    keptSinks.push(sink);
    super(sink, strategy);
  }
}

beforeEach(() => {
  vi.stubGlobal('WritableStream', KeepingWritableStream);
});

afterEach(() => {
  vi.unstubAllGlobals();
  keptSinks.length = 0;
});

type Pair = Transform<number, number>;

// A transform whose hooks hold a dictation's worth of audio and the pair itself (as the
// transcribers' hooks do), and a weak reference to that audio. `failOn` makes a chunk of that
// value fail the transform.
function audioTransform(failOn?: number): { pair: Pair; audio: WeakRef<Float32Array> } {
  const audio = new Float32Array(160_000);
  const holder: { pair: Pair | null } = { pair: null };
  const pair = makeTransform<number, number>({
    transform(chunk, emit) {
      if (chunk === failOn) throw new Error('recogniser failed');
      audio[0] = chunk;
      emit(chunk);
    },
    flush(emit) {
      emit(audio.length);
    },
    cancel() {
      holder.pair?.fail(new Error('cancelled'));
    },
  });
  holder.pair = pair;
  return { pair, audio: new WeakRef(audio) };
}

async function settle(): Promise<void> {
  await new Promise((ok) => setTimeout(ok, 0));
  collectGarbage();
}

describe('transform streams that ended', () => {
  const endings: [string, (pair: Pair) => Promise<unknown>][] = [
    [
      'input closed',
      async (pair) => {
        const w = pair.writable.getWriter();
        await w.write(1);
        await w.close();
        const r = pair.readable.getReader();
        while (!(await r.read()).done);
      },
    ],
    ['input aborted', (pair) => pair.writable.getWriter().abort(new Error('stopped'))],
    ['output cancelled', (pair) => pair.readable.cancel(new Error('a new dictation started'))],
    ['a failure inside', (pair) => pair.writable.getWriter().write(7).catch(() => undefined)],
    [
      'piped through, to the end',
      async (pair) => {
        const source = new ReadableStream<number>({
          start(c) {
            c.enqueue(1);
            c.enqueue(2);
            c.close();
          },
        });
        const r = source.pipeThrough(pair).getReader();
        while (!(await r.read()).done);
      },
    ],
  ];

  it.each(endings)('keep none of what their hooks hold once the %s', async (_, end) => {
    const { pair, audio } = audioTransform(7);
    await end(pair);
    await settle();
    expect(keptSinks).toHaveLength(1);
    expect(audio.deref()).toBeUndefined();
  });

  it('still hold it while they run', async () => {
    const { pair, audio } = audioTransform();
    await pair.writable.getWriter().write(1);
    await settle();
    expect(audio.deref()).toBeDefined();
  });
});
