// Runs the voice-activity processor the engine page uses over many 30 ms frames and times
// each run, with the same runtime settings as the engine page.
import * as ort from 'onnxruntime-web/wasm';
import wasmUrl from 'onnxruntime-web/ort-wasm-simd-threaded.wasm?url';
import { createSileroVad, type OrtRuntime } from '../../src/shared/audio/silero';

ort.env.wasm.numThreads = 1;
ort.env.wasm.wasmPaths = { wasm: wasmUrl };

declare global {
  interface Window {
    runVadBench(frames: number): Promise<{ frames: number; meanMs: number; p50Ms: number; p95Ms: number; maxMs: number }>;
  }
}

window.runVadBench = async (frames) => {
  const model = new Uint8Array(await (await fetch('/models/silero_vad.onnx')).arrayBuffer());
  const processor = await createSileroVad(ort as unknown as OrtRuntime, model)();
  // Speech-like input: a few harmonics with a wandering pitch and some noise.
  const frame = (n: number) =>
    Float32Array.from({ length: 480 }, (_, i) => {
      const t = (n * 480 + i) / 16000;
      const f = 140 + 40 * Math.sin(t * 3);
      return 0.3 * Math.sin(2 * Math.PI * f * t) + 0.1 * Math.sin(4 * Math.PI * f * t) + 0.02 * (Math.random() - 0.5);
    });
  for (let i = 0; i < 50; i++) await processor.process(frame(i));
  const times: number[] = [];
  for (let i = 0; i < frames; i++) {
    const f = frame(i);
    const t0 = performance.now();
    await processor.process(f);
    times.push(performance.now() - t0);
  }
  processor.destroy();
  times.sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return {
    frames,
    meanMs: times.reduce((a, b) => a + b, 0) / times.length,
    p50Ms: at(0.5),
    p95Ms: at(0.95),
    maxMs: times[times.length - 1],
  };
};
