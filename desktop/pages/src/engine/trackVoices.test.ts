import { describe, expect, it } from 'vitest';
import type { OrtRuntime } from '../shared/audio/silero';
import { reportVoices, voicesFor, VoiceModelCache } from './trackVoices';
import { createVoiceClusterer, unit, type Embedder } from './voices';

// A runtime whose embedding model points one way when the features' strongest bin is a low
// band and the other way when it is a high one.
const ort = {
  InferenceSession: {
    async create() {
      return {
        inputNames: ['feats'],
        outputNames: ['embs'],
        async run(feeds: Record<string, { data: Float32Array }>) {
          const d = feeds.feats.data;
          let best = 0;
          for (let i = 1; i < d.length; i++) if (d[i] > d[best]) best = i;
          return { embs: { data: Float32Array.from(best % 80 < 40 ? [3, 0] : [0, 3]) } };
        },
        async release() {},
      };
    },
  },
  Tensor: class {
    constructor(
      readonly type: string,
      readonly data: Float32Array,
      readonly dims: number[],
    ) {}
  },
} as unknown as OrtRuntime;

function recorder(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const invoke = async <T,>(command: string, args?: Record<string, unknown> | ArrayBuffer): Promise<T> => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ command, args: a });
    const answer = answers[command];
    if (!answer) throw new Error(`Command ${command} not found`);
    return answer(a) as T;
  };
  return { calls, invoke };
}

describe('voices of a track', () => {
  it('only the others track tells voices apart', async () => {
    const { calls, invoke } = recorder({ get_voice_model: () => new ArrayBuffer(4) });
    const cache = new VoiceModelCache(invoke);
    for (const speaker of ['you', 'upload']) expect(await voicesFor(speaker, cache, ort)).toBeNull();
    expect(calls).toEqual([]);
    const voices = await voicesFor('others', cache, ort);
    expect(voices?.clusterer.method).toBe('average-linkage cosine>=0.5 new>=1.5s fold<10s');
    expect(calls.map((c) => c.args.name)).toEqual(['embedding', 'segmentation']);
    await voicesFor('others', cache, ort);
    expect(calls).toHaveLength(2);
  });

  it('a failed model fetch is logged and forgotten, so the next track asks again', async () => {
    let ready = false;
    const { calls, invoke } = recorder({
      get_voice_model: (a) => {
        if (!ready) throw new Error(`the ${String(a.name)} model isn't downloaded yet`);
        return new Uint8Array([1]);
      },
    });
    const cache = new VoiceModelCache(invoke);
    const warnings: string[] = [];
    expect(await voicesFor('others', cache, ort, {}, (m) => warnings.push(m))).toBeNull();
    expect(warnings).toEqual(["this meeting won't tell voices apart: the embedding model isn't downloaded yet"]);
    ready = true;
    expect(await voicesFor('others', cache, ort, {}, (m) => warnings.push(m))).not.toBeNull();
    expect(calls.length).toBeGreaterThan(2);
  });

  it('low and high sounds get different provisional voices through the embedding model', async () => {
    const { invoke } = recorder({ get_voice_model: () => new Uint8Array([1]) });
    const voices = (await voicesFor('others', new VoiceModelCache(invoke), ort))!;
    // Half a second of silence, then the tone.
    const tone = (hz: number) =>
      Float32Array.from({ length: 32000 }, (_, i) => (i < 8000 ? 0 : 0.3 * Math.sin((2 * Math.PI * hz * i) / 16000)));
    expect((await voices.clusterer.assign(0, tone(100)))?.voice).toBe(1);
    expect((await voices.clusterer.assign(2000, tone(7000)))?.voice).toBe(2);
    expect((await voices.clusterer.assign(4000, tone(300)))?.voice).toBe(1);
    expect(await voices.turns(tone(100).subarray(0, 20000))).toEqual([]);
  });
});

describe('reporting a track', () => {
  it('asks for the hints, then sends the labels with the method text', async () => {
    const A = unit([1, 0]);
    const B = unit([0, 1]);
    // Utterances at 0 and 1000 ms sound alike, the one at 2000 differently and is hinted Ana.
    const byKey = new Map([[1, A], [2, A], [3, B]]);
    const embed: Embedder = async (x) => byKey.get(x[0]) ?? null;
    const clusterer = createVoiceClusterer(embed);
    await clusterer.assign(0, new Float32Array(40000).fill(1));
    await clusterer.assign(1000, new Float32Array(40000).fill(2));
    await clusterer.assign(2000, new Float32Array(40000).fill(3));
    const { calls, invoke } = recorder({ speaker_hints: () => [[2000, 'Ana']], recording_voices: () => null });
    await reportVoices(invoke, '1712000000000', 'others', { clusterer, turns: async () => [] });
    expect(calls).toEqual([
      { command: 'speaker_hints', args: { id: '1712000000000', speaker: 'others' } },
      {
        command: 'recording_voices',
        args: {
          id: '1712000000000',
          speaker: 'others',
          method: 'average-linkage cosine>=0.5 new>=1.5s fold<10s',
          labels: [[0, 1], [1000, 1], [2000, 2]],
        },
      },
    ]);
  });
});
