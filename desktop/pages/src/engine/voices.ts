// Telling voices apart on a recording's "others" track: log-mel features, the speaker-embedding
// model (a stretch of speech to a unit vector), the segmentation model (where one speaker
// hands over to another inside a long utterance) and the clusterer that numbers the voices.
// Both models arrive as bytes from the core (`get_voice_model`) and run in ONNX Runtime Web.
// All audio is 16 kHz mono f32.

import type { OrtRuntime, OrtSession, OrtTensor } from '../shared/audio/silero';

export const SAMPLE_RATE = 16000;
const FRAME = 400;
const SHIFT = 160;
const FFT = 512;
const PREEMPHASIS = 0.97;
const LOW_HZ = 20;
const HIGH_HZ = 8000;
const FLOOR = 1.1920929e-7;

// Shortest stretch with an embedding, and the longest part of one that is used.
export const MIN_EMBED_SAMPLES = 8000;
export const MAX_EMBED_SAMPLES = 320_000;

// The segmentation model's window and how its frames map to samples.
const WINDOW = 160_000;
const HOP = 80_000;
const FRAME_STEP = 270;
const FRAME_OFFSET = 495;
const MIN_GAP_FRAMES = 3;

// Powerset classes of the segmentation output: which of three speakers talk.
const CLASS_SPEAKERS: readonly (readonly number[])[] = [[], [1], [2], [3], [1, 2], [1, 3], [2, 3]];

export interface Features {
  data: Float32Array;
  frames: number;
  bins: number;
}

export type Embedding = Float32Array;
export type Embedder = (samples: Float32Array) => Promise<Embedding | null>;

// Sessions with the runtime's declared input names (the models' own names are not assumed).
interface NamedSession extends OrtSession {
  readonly inputNames: readonly string[];
  readonly outputNames: readonly string[];
}
interface ShapedTensor extends OrtTensor {
  readonly dims: readonly number[];
}

export interface ModelOptions {
  sessionOptions?: object;
}

const mel = (hz: number) => 1127 * Math.log(1 + hz / 700);

const hamming = (() => {
  const w = new Float64Array(FRAME);
  for (let i = 0; i < FRAME; i++) w[i] = 0.54 - 0.46 * Math.cos((2 * Math.PI * i) / (FRAME - 1));
  return w;
})();

interface Weight {
  bin: number;
  weight: number;
}
const filterCache = new Map<number, Weight[][]>();

function melFilters(bins: number): Weight[][] {
  const cached = filterCache.get(bins);
  if (cached) return cached;
  const low = mel(LOW_HZ);
  const step = (mel(HIGH_HZ) - low) / (bins + 1);
  const filters: Weight[][] = [];
  for (let j = 0; j < bins; j++) {
    const left = low + j * step;
    const centre = left + step;
    const right = centre + step;
    const row: Weight[] = [];
    for (let t = 0; t < FFT / 2; t++) {
      const m = mel((SAMPLE_RATE / FFT) * t);
      if (m <= left || m >= right) continue;
      row.push({ bin: t, weight: m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre) });
    }
    filters.push(row);
  }
  filterCache.set(bins, filters);
  return filters;
}

// In-place radix-2 FFT of a power-of-two length.
function fft(re: Float64Array, im: Float64Array): void {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    const wr = Math.cos(angle);
    const wi = Math.sin(angle);
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const next = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = next;
      }
    }
  }
}

// Kaldi-style log-mel filter-bank features, frame-major.
export function logMel(samples: Float32Array, bins = 80): Features {
  const frames = samples.length < FRAME ? 0 : 1 + Math.floor((samples.length - FRAME) / SHIFT);
  const data = new Float32Array(frames * bins);
  const filters = melFilters(bins);
  const re = new Float64Array(FFT);
  const im = new Float64Array(FFT);
  const power = new Float64Array(FFT / 2 + 1);
  for (let k = 0; k < frames; k++) {
    re.fill(0);
    im.fill(0);
    let mean = 0;
    for (let i = 0; i < FRAME; i++) {
      re[i] = samples[k * SHIFT + i] * 32768;
      mean += re[i];
    }
    mean /= FRAME;
    for (let i = 0; i < FRAME; i++) re[i] -= mean;
    for (let i = FRAME - 1; i > 0; i--) re[i] -= PREEMPHASIS * re[i - 1];
    re[0] -= PREEMPHASIS * re[0];
    for (let i = 0; i < FRAME; i++) re[i] *= hamming[i];
    fft(re, im);
    for (let t = 0; t <= FFT / 2; t++) power[t] = re[t] * re[t] + im[t] * im[t];
    for (let j = 0; j < bins; j++) {
      let sum = 0;
      for (const { bin, weight } of filters[j]) sum += weight * power[bin];
      data[k * bins + j] = Math.log(Math.max(sum, FLOOR));
    }
  }
  return { data, frames, bins };
}

// Subtracts from every bin its mean over the frames, in place.
export function meanNormalize(f: Features): Features {
  if (f.frames === 0) return f;
  for (let j = 0; j < f.bins; j++) {
    let mean = 0;
    for (let k = 0; k < f.frames; k++) mean += f.data[k * f.bins + j];
    mean /= f.frames;
    for (let k = 0; k < f.frames; k++) f.data[k * f.bins + j] -= mean;
  }
  return f;
}

// The vector scaled to unit length; a zero vector stays zero.
export function unit(v: ArrayLike<number>): Float32Array {
  let norm = 0;
  for (let i = 0; i < v.length; i++) norm += v[i] * v[i];
  norm = Math.sqrt(norm);
  const out = new Float32Array(v.length);
  if (norm > 0) for (let i = 0; i < v.length; i++) out[i] = v[i] / norm;
  return out;
}

export function cosine(a: ArrayLike<number>, b: ArrayLike<number>): number {
  let dot = 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) dot += a[i] * b[i];
  return dot;
}

// Runs calls one at a time in order; a failure rejects that call only.
function serial() {
  let queue: Promise<unknown> = Promise.resolve();
  return <T>(job: () => Promise<T>): Promise<T> => {
    const result = queue.then(job);
    queue = result.catch(() => undefined);
    return result;
  };
}

function lazySession(ort: OrtRuntime, model: Uint8Array, options: ModelOptions) {
  let session: Promise<NamedSession> | null = null;
  return () => {
    session ??= ort.InferenceSession.create(model, options.sessionOptions ?? { executionProviders: ['wasm'] }) as Promise<NamedSession>;
    session.catch(() => {
      session = null;
    });
    return session;
  };
}

export function createEmbedder(ort: OrtRuntime, model: Uint8Array, options: ModelOptions = {}): Embedder {
  const session = lazySession(ort, model, options);
  const run = serial();
  return (samples) =>
    run(async () => {
      if (samples.length < MIN_EMBED_SAMPLES) return null;
      const f = meanNormalize(logMel(samples.subarray(0, MAX_EMBED_SAMPLES)));
      const s = await session();
      const out = await s.run({ [s.inputNames[0]]: new ort.Tensor('float32', f.data, [1, f.frames, f.bins]) });
      return unit(out[s.outputNames[0]].data as Float32Array);
    });
}

export interface TurnOptions extends ModelOptions {
  threshold?: number;
  minTurnSeconds?: number;
}

export type TurnSplitter = (samples: Float32Array) => Promise<number[]>;

// Window starts over an utterance of `length` samples.
export function windowStarts(length: number): number[] {
  if (length <= WINDOW) return [0];
  const starts: number[] = [];
  for (let s = 0; s + WINDOW < length; s += HOP) starts.push(s);
  starts.push(length - WINDOW);
  return starts;
}

// The candidate turns, in frames, of one window's most likely classes.
export function candidateFrames(classes: readonly number[]): number[] {
  const turns: number[] = [];
  let last: number | null = null;
  let gap = 0;
  for (let i = 0; i < classes.length; i++) {
    const speakers = CLASS_SPEAKERS[classes[i]] ?? [];
    if (speakers.length === 0) {
      gap++;
      continue;
    }
    if (gap >= MIN_GAP_FRAMES && last !== null) turns.push(i - gap / 2);
    else if (speakers.length === 1 && last !== null && last !== speakers[0]) turns.push(i);
    if (speakers.length === 1) last = speakers[0];
    gap = 0;
  }
  return turns;
}

// Keeps candidates at least `min` samples after the previous kept one (or 0) and before `length`.
export function keptTurns(candidates: number[], length: number, min: number): number[] {
  const kept: number[] = [];
  let previous = 0;
  for (const c of [...candidates].sort((a, b) => a - b)) {
    if (c - previous >= min && length - c >= min) {
      kept.push(c);
      previous = c;
    }
  }
  return kept;
}

export function createTurnSplitter(
  ort: OrtRuntime,
  model: Uint8Array,
  embed: Embedder,
  options: TurnOptions = {},
): TurnSplitter {
  const threshold = options.threshold ?? 0.5;
  const minTurn = Math.round((options.minTurnSeconds ?? 1) * SAMPLE_RATE);
  const session = lazySession(ort, model, options);
  const run = serial();

  const classesOf = (window: Float32Array) =>
    run(async () => {
      const s = await session();
      const out = (await s.run({ [s.inputNames[0]]: new ort.Tensor('float32', window, [1, 1, WINDOW]) }))[
        s.outputNames[0]
      ] as ShapedTensor;
      const scores = out.data as Float32Array;
      const count = out.dims[2];
      const frames = Math.floor(scores.length / count);
      const classes: number[] = [];
      for (let f = 0; f < frames; f++) {
        let best = 0;
        for (let c = 1; c < count; c++) if (scores[f * count + c] > scores[f * count + best]) best = c;
        classes.push(best);
      }
      return classes;
    });

  return async (x) => {
    const length = x.length;
    if (length < 2 * minTurn) return [];
    const starts = windowStarts(length);
    const candidates: number[] = [];
    for (let w = 0; w < starts.length; w++) {
      const start = starts[w];
      const window = new Float32Array(WINDOW);
      window.set(x.subarray(start, start + WINDOW));
      const from = w === 0 ? 0 : start + WINDOW / 4;
      const to = w === starts.length - 1 ? length : start + (3 * WINDOW) / 4;
      for (const frame of candidateFrames(await classesOf(window))) {
        const at = Math.round(frame * FRAME_STEP + FRAME_OFFSET) + start;
        if (at >= from && at < to) candidates.push(at);
      }
    }
    const kept = keptTurns(candidates, length, minTurn);
    if (kept.length === 0) return [];
    const bounds = [0, ...kept, length];
    const pieces = await Promise.all(bounds.slice(1).map((end, i) => embed(x.subarray(bounds[i], end))));
    const turns: number[] = [];
    let voice: Float32Array | null = pieces[0] ? Float32Array.from(pieces[0]) : null;
    for (let i = 1; i < pieces.length; i++) {
      const piece = pieces[i];
      if (voice && piece && cosine(unit(voice), piece) < threshold) {
        turns.push(bounds[i]);
        voice = Float32Array.from(piece);
      } else if (piece) {
        if (voice) for (let k = 0; k < voice.length; k++) voice[k] += piece[k];
        else voice = Float32Array.from(piece);
      }
    }
    return turns;
  };
}

export interface ClustererOptions {
  threshold?: number;
  minNewVoiceSeconds?: number;
  minVoiceSeconds?: number;
}

export interface VoiceClusterer {
  readonly method: string;
  assign(key: number, samples: Float32Array): Promise<{ voice: number; fingerprint: Embedding } | null>;
  finish(hints: ReadonlyMap<number, string>): Map<number, number>;
}

export interface Item {
  key: number;
  embedding: Embedding;
  seconds: number;
}

// The final labels of a track's items (pure: the clusterer's `finish`).
export function finalLabels(
  items: readonly Item[],
  hints: ReadonlyMap<number, string>,
  threshold = 0.5,
  minNewVoiceSeconds = 1.5,
  minVoiceSeconds = 10,
): Map<number, number> {
  const labels = new Map<number, number>();
  if (items.length === 0) return labels;
  interface Cluster {
    members: number[];
    hint: string | undefined;
  }
  const hintOf = items.map((it) => hints.get(it.key));
  let clusters: Cluster[] = [];
  const byName = new Map<string, Cluster>();
  items.forEach((_, i) => {
    const h = hintOf[i];
    if (h === undefined) return;
    let c = byName.get(h);
    if (!c) {
      c = { members: [], hint: h };
      byName.set(h, c);
      clusters.push(c);
    }
    c.members.push(i);
  });
  items.forEach((it, i) => {
    if (hintOf[i] === undefined && it.seconds >= minNewVoiceSeconds) clusters.push({ members: [i], hint: undefined });
  });
  if (clusters.length === 0) clusters = items.map((_, i) => ({ members: [i], hint: hintOf[i] }));

  const similarity = (a: Cluster, b: Cluster) => {
    let sum = 0;
    for (const i of a.members) for (const j of b.members) sum += cosine(items[i].embedding, items[j].embedding);
    return sum / (a.members.length * b.members.length);
  };
  const mergeable = (a: Cluster, b: Cluster) => a.hint === undefined || b.hint === undefined || a.hint === b.hint;
  const merge = (into: Cluster, from: Cluster) => {
    into.members.push(...from.members);
    into.hint ??= from.hint;
    clusters = clusters.filter((c) => c !== from);
  };

  for (;;) {
    let best: [Cluster, Cluster] | null = null;
    let bestSim = -Infinity;
    for (let a = 0; a < clusters.length; a++) {
      for (let b = a + 1; b < clusters.length; b++) {
        if (!mergeable(clusters[a], clusters[b])) continue;
        const s = similarity(clusters[a], clusters[b]);
        if (s > bestSim) {
          bestSim = s;
          best = [clusters[a], clusters[b]];
        }
      }
    }
    if (!best || bestSim < threshold) break;
    merge(best[0], best[1]);
  }

  const total = items.reduce((s, it) => s + it.seconds, 0);
  const secondsOf = (c: Cluster) => c.members.reduce((s, i) => s + items[i].seconds, 0);
  while (clusters.length >= 2) {
    let smallest: Cluster | null = null;
    for (const c of clusters) if (c.hint === undefined && (!smallest || secondsOf(c) < secondsOf(smallest))) smallest = c;
    if (!smallest) break;
    const seconds = secondsOf(smallest);
    if (seconds >= minVoiceSeconds || seconds >= 0.05 * total) break;
    let nearest: Cluster | null = null;
    let nearestSim = -Infinity;
    for (const c of clusters) {
      if (c === smallest) continue;
      const s = similarity(smallest, c);
      if (s > nearestSim) {
        nearestSim = s;
        nearest = c;
      }
    }
    if (!nearest) break;
    // The folded voice joins its neighbour; the neighbour keeps its place in the list.
    nearest.members.push(...smallest.members);
    nearest.hint ??= smallest.hint;
    clusters = clusters.filter((c) => c !== smallest);
  }

  const owner = new Map<number, Cluster>();
  for (const c of clusters) for (const i of c.members) owner.set(i, c);
  const centroids = clusters.map((c) => {
    const sum = new Float32Array(items[c.members[0]].embedding.length);
    for (const i of c.members) for (let k = 0; k < sum.length; k++) sum[k] += items[i].embedding[k];
    return unit(sum);
  });
  items.forEach((it, i) => {
    if (owner.has(i)) return;
    let best = 0;
    for (let c = 1; c < clusters.length; c++) {
      if (cosine(centroids[c], it.embedding) > cosine(centroids[best], it.embedding)) best = c;
    }
    owner.set(i, clusters[best]);
  });

  const numbers = new Map<Cluster, number>();
  const order = items.map((_, i) => i).sort((a, b) => items[a].key - items[b].key);
  for (const i of order) {
    const c = owner.get(i)!;
    if (!numbers.has(c)) numbers.set(c, numbers.size + 1);
    labels.set(items[i].key, numbers.get(c)!);
  }
  return labels;
}

export function createVoiceClusterer(embed: Embedder, options: ClustererOptions = {}): VoiceClusterer {
  const threshold = options.threshold ?? 0.5;
  const minNew = options.minNewVoiceSeconds ?? 1.5;
  const minVoice = options.minVoiceSeconds ?? 10;
  const items: Item[] = [];
  const voices: { sum: Float32Array; count: number }[] = [];
  return {
    method: `average-linkage cosine>=${threshold} new>=${minNew}s fold<${minVoice}s`,
    async assign(key, samples) {
      const embedding = await embed(samples);
      if (!embedding) return null;
      const seconds = samples.length / SAMPLE_RATE;
      items.push({ key, embedding, seconds });
      let best = -1;
      let bestSim = -Infinity;
      voices.forEach((v, i) => {
        const s = cosine(unit(v.sum), embedding);
        if (s > bestSim) {
          bestSim = s;
          best = i;
        }
      });
      if (best < 0 || (bestSim < threshold && seconds >= minNew)) {
        voices.push({ sum: new Float32Array(embedding.length), count: 0 });
        best = voices.length - 1;
      }
      const v = voices[best];
      for (let k = 0; k < v.sum.length; k++) v.sum[k] += embedding[k];
      v.count++;
      return { voice: best + 1, fingerprint: embedding };
    },
    finish(hints) {
      return finalLabels(items, hints, threshold, minNew, minVoice);
    },
  };
}
