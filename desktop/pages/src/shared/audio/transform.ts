// A transform stream built from a writable and a readable of our own, so that every way a
// pipeline can end (input closed, input aborted, output cancelled, a failure inside) reaches
// one place that can release what the transform holds.

export interface StreamPair<I, O> {
  readable: ReadableStream<O>;
  writable: WritableStream<I>;
}

export interface TransformHooks<I, O> {
  transform(chunk: I, emit: (out: O) => void): void | Promise<void>;
  // Input closed: emit what is left. The output closes afterwards unless it failed meanwhile.
  flush?(emit: (out: O) => void): void | Promise<void>;
  // Input aborted or output cancelled.
  cancel?(reason: unknown): void | Promise<void>;
}

export interface Transform<I, O> extends StreamPair<I, O> {
  // Puts the output into the error state; later writes fail with the same error.
  fail(error: unknown): void;
}

export function makeTransform<I, O>(hooks: TransformHooks<I, O>): Transform<I, O> {
  let out!: ReadableStreamDefaultController<O>;
  let ended = false;
  let endReason: unknown = new Error('stream is closed');

  const emit = (value: O) => {
    if (!ended) out.enqueue(value);
  };
  const fail = (error: unknown) => {
    if (ended) return;
    ended = true;
    endReason = error;
    try {
      out.error(error);
    } catch {
      // already errored
    }
  };

  const readable = new ReadableStream<O>({
    start(controller) {
      out = controller;
    },
    async cancel(reason) {
      if (ended) return;
      ended = true;
      endReason = reason ?? new Error('output was cancelled');
      await hooks.cancel?.(reason);
    },
  });

  const writable = new WritableStream<I>({
    async write(chunk) {
      if (ended) throw endReason;
      try {
        await hooks.transform(chunk, emit);
      } catch (e) {
        fail(e);
        throw e;
      }
    },
    async close() {
      if (ended) return;
      try {
        await hooks.flush?.(emit);
      } catch (e) {
        fail(e);
        throw e;
      }
      if (!ended) {
        ended = true;
        out.close();
      }
    },
    async abort(reason) {
      if (ended) return;
      fail(reason);
      await hooks.cancel?.(reason);
    },
  });

  return { readable, writable, fail };
}
