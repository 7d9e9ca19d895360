// A transform stream built from a writable and a readable of our own, so that every way a
// pipeline can end (input closed, input aborted, output cancelled, a failure inside) reaches
// one place that can release what the transform holds.
//
// WebKit keeps the internals of every WritableStream (its underlying sink among them) from the
// page's global object until the stream object itself is collected; when the sink's functions
// lead back to that stream object (hooks whose state holds the stream's pair do), neither is
// ever collected, and each dictation's transcriber, segmenter and audio stayed in the engine
// page for as long as it ran. So the sink reaches the hooks only until the stream has ended.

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
  // The hooks while the stream can still call them; let go once it has ended.
  let live: TransformHooks<I, O> | null = hooks;

  const emit = (value: O) => {
    if (!ended) out.enqueue(value);
  };
  const fail = (error: unknown) => {
    if (ended) return;
    ended = true;
    endReason = error;
    live = null;
    // Kept as the stream's error: its stack as text, so it keeps no frame (nor the hooks
    // that frame ran) alive.
    if (error instanceof Error) void error.stack;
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
      const last = live;
      live = null;
      await last?.cancel?.(reason);
    },
  });

  const writable = new WritableStream<I>({
    async write(chunk) {
      const current = live;
      if (ended || !current) throw endReason;
      try {
        await current.transform(chunk, emit);
      } catch (e) {
        fail(e);
        throw e;
      }
    },
    async close() {
      const current = live;
      if (ended || !current) return;
      try {
        await current.flush?.(emit);
      } catch (e) {
        fail(e);
        throw e;
      }
      live = null;
      if (!ended) {
        ended = true;
        out.close();
      }
    },
    async abort(reason) {
      if (ended) return;
      const last = live;
      fail(reason);
      await last?.cancel?.(reason);
    },
  });

  return { readable, writable, fail };
}
