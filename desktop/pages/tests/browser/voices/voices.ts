// The engine page's speaker separation on its own: the same runtime settings, the same
// commands to the core (`get_voice_model`, `speaker_hints`, `recording_voices`), driven with
// ready-cut utterances so a test or a benchmark can look at voices alone.
import * as ort from 'onnxruntime-web/wasm';
import wasmUrl from 'onnxruntime-web/ort-wasm-simd-threaded.wasm?url';
import { invoke } from '../../../src/bridge';
import type { OrtRuntime } from '../../../src/shared/audio/silero';
import { reportVoices, voicesFor, VoiceModelCache } from '../../../src/engine/trackVoices';

ort.env.wasm.numThreads = 1;
ort.env.wasm.wasmPaths = { wasm: wasmUrl };

export interface Separation {
  // Per utterance: the turns found inside it (sample offsets) and its provisional voice.
  utterances: { key: number; turns: number[]; voice: number | null }[];
  ms: { turns: number; embeddings: number; finish: number };
}

declare global {
  interface Window {
    // Utterances as [start in ms, samples]; each is split at its turns, every piece assigned.
    separate(id: string, utterances: [number, number[]][]): Promise<Separation>;
  }
}

window.separate = async (id, utterances) => {
  const voices = await voicesFor('others', new VoiceModelCache(invoke), ort as unknown as OrtRuntime);
  if (!voices) throw new Error('no voices');
  const out: Separation = { utterances: [], ms: { turns: 0, embeddings: 0, finish: 0 } };
  for (const [key, list] of utterances) {
    const samples = Float32Array.from(list);
    let t0 = performance.now();
    const turns = await voices.turns(samples);
    out.ms.turns += performance.now() - t0;
    const bounds = [0, ...turns, samples.length];
    for (let i = 0; i + 1 < bounds.length; i++) {
      const pieceKey = Math.round(key + bounds[i] / 16);
      t0 = performance.now();
      const assigned = await voices.clusterer.assign(pieceKey, samples.subarray(bounds[i], bounds[i + 1]));
      out.ms.embeddings += performance.now() - t0;
      if (i === 0) out.utterances.push({ key, turns, voice: assigned?.voice ?? null });
    }
  }
  const t0 = performance.now();
  await reportVoices(invoke, id, 'others', voices);
  out.ms.finish = performance.now() - t0;
  return out;
};
