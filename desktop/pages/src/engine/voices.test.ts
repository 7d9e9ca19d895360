import { describe, expect, it } from 'vitest';
import {
  candidateFrames,
  createVoiceClusterer,
  finalLabels,
  keptTurns,
  logMel,
  meanNormalize,
  unit,
  windowStarts,
  type Embedder,
  type Item,
} from './voices';

// Directions that stand for voices: A and A2 are alike (cosine 0.8), B is far from both.
const A = unit([1, 0, 0]);
const A2 = unit([0.8, 0.6, 0]);
const B = unit([0, 0, 1]);
const C = unit([0, 1, 0]);

const item = (key: number, embedding: Float32Array, seconds: number): Item => ({ key, embedding, seconds });
const labels = (m: Map<number, number>) => [...m.entries()].sort((a, b) => a[0] - b[0]);

describe('final voice labels', () => {
  const cases: { what: string; items: Item[]; hints?: [number, string][]; want: [number, number][] }[] = [
    { what: 'no items', items: [], want: [] },
    {
      what: 'alike voices merge, a different one stays apart',
      items: [item(0, A, 20), item(1, B, 20), item(2, A2, 20)],
      want: [[0, 1], [1, 2], [2, 1]],
    },
    {
      what: 'numbers follow time: the earliest speaker is 1 even when its cluster formed last',
      items: [item(5000, B, 20), item(1000, A, 20), item(3000, A2, 20)],
      want: [[1000, 1], [3000, 1], [5000, 2]],
    },
    {
      what: 'two hinted names never end in one voice, however alike',
      items: [item(0, A, 20), item(1, A, 20)],
      hints: [[0, 'Ana'], [1, 'Ben']],
      want: [[0, 1], [1, 2]],
    },
    {
      what: 'a voice of 4 s beside 200 s (2 %) folds into its nearest',
      items: [item(0, A, 100), item(1, B, 100), item(2, C, 4)],
      want: [[0, 1], [1, 2], [2, 1]],
    },
    {
      what: 'a voice of 12 s stays',
      items: [item(0, A, 100), item(1, B, 100), item(2, C, 12)],
      want: [[0, 1], [1, 2], [2, 3]],
    },
    {
      what: 'a short unhinted item takes the nearest centroid',
      items: [item(0, A, 20), item(1, B, 20), item(2, A2, 1)],
      want: [[0, 1], [1, 2], [2, 1]],
    },
    {
      what: 'only short items: each is a cluster of its own before merging',
      items: [item(0, A, 1), item(1, B, 1), item(2, A2, 1)],
      want: [[0, 1], [1, 2], [2, 1]],
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      expect(labels(finalLabels(c.items, new Map(c.hints ?? [])))).toEqual(c.want);
    });
  }
});

describe('provisional voices', () => {
  // An embedder that reads the voice off the first sample: 1 -> A, 2 -> B.
  const embed: Embedder = async (x) => (x.length < 8000 ? null : x[0] === 1 ? A : B);
  const speech = (voice: number, seconds: number) => new Float32Array(seconds * 16000).fill(voice);

  it('the first utterance opens voice 1; a short different one joins it; a long one opens voice 2', async () => {
    const v = createVoiceClusterer(embed);
    expect(v.method).toBe('average-linkage cosine>=0.5 new>=1.5s fold<10s');
    const voices = [];
    for (const [key, voice, seconds] of [[0, 1, 2], [1, 1, 2], [2, 2, 1], [3, 2, 2]]) {
      voices.push((await v.assign(key, speech(voice, seconds)))?.voice);
    }
    expect(voices).toEqual([1, 1, 1, 2]);
    expect(await v.assign(4, new Float32Array(7999))).toBeNull();
    // At the end the short one goes with the voice it sounds like.
    expect(labels(v.finish(new Map()))).toEqual([[0, 1], [1, 1], [2, 2], [3, 2]]);
  });
});

describe('turn candidates', () => {
  const cases: { what: string; classes: number[]; want: number[] }[] = [
    { what: 'one speaker throughout', classes: [1, 1, 1, 1], want: [] },
    { what: 'a change of single speaker', classes: [1, 1, 2, 2], want: [2] },
    { what: 'a silent gap of 3 frames is cut in its middle', classes: [1, 0, 0, 0, 1], want: [2.5] },
    { what: 'a gap of 2 frames is no turn', classes: [1, 0, 0, 1], want: [] },
    { what: 'overlap frames do not set the speaker', classes: [1, 4, 1, 2], want: [3] },
    { what: 'speech after leading silence is no turn', classes: [0, 0, 0, 0, 2, 2], want: [] },
  ];
  for (const c of cases) it(c.what, () => expect(candidateFrames(c.classes)).toEqual(c.want));

  it('keeps turns at least the minimum apart and from the end', () => {
    expect(keptTurns([20_000, 10_000, 50_000, 100_000], 110_000, 16_000)).toEqual([20_000, 50_000]);
    expect(keptTurns([15_999], 100_000, 16_000)).toEqual([]);
  });

  it('windows cover a long utterance and end at its end', () => {
    expect(windowStarts(100_000)).toEqual([0]);
    expect(windowStarts(160_000)).toEqual([0]);
    expect(windowStarts(200_000)).toEqual([0, 40_000]);
    expect(windowStarts(400_000)).toEqual([0, 80_000, 160_000, 240_000]);
  });
});

describe('log-mel features', () => {
  it('counts frames of 400 samples every 160', () => {
    expect(logMel(new Float32Array(399)).frames).toBe(0);
    expect(logMel(new Float32Array(400)).frames).toBe(1);
    expect(logMel(new Float32Array(16000)).frames).toBe(98);
  });

  it('silence sits on the energy floor and a tone is loudest in its own band', () => {
    const silent = logMel(new Float32Array(800));
    expect(silent.data[0]).toBeCloseTo(Math.log(1.1920929e-7), 4);
    const tone = (hz: number) => Float32Array.from({ length: 4000 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / 16000));
    const peak = (f: ReturnType<typeof logMel>) => {
      let best = 0;
      for (let j = 1; j < f.bins; j++) if (f.data[5 * f.bins + j] > f.data[5 * f.bins + best]) best = j;
      return best;
    };
    expect(peak(logMel(tone(300)))).toBeLessThan(peak(logMel(tone(3000))));
  });

  it('mean normalisation leaves every bin averaging zero', () => {
    const f = meanNormalize(logMel(Float32Array.from({ length: 4000 }, (_, i) => Math.sin(i / 7) * 0.3)));
    for (let j = 0; j < f.bins; j += 13) {
      let sum = 0;
      for (let k = 0; k < f.frames; k++) sum += f.data[k * f.bins + j];
      expect(Math.abs(sum / f.frames)).toBeLessThan(1e-3);
    }
  });
});
