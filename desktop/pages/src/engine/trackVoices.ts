// Speaker separation for one recording track, as the track transcription uses it: only the
// other participants' track ("others") tells voices apart, with both speaker models fetched
// from the core once and kept for the page's lifetime (a failed fetch is forgotten, so the
// next track asks again). When the track ends, the speaking hints seed the final clustering
// and the labels go back to the core with `recording_voices`.

import type { OrtRuntime } from '../shared/audio/silero';
import type { Invoke } from './cleanup';
import {
  createEmbedder,
  createTurnSplitter,
  createVoiceClusterer,
  type ModelOptions,
  type TurnSplitter,
  type VoiceClusterer,
} from './voices';

export const OTHERS = 'others';

export interface VoiceModels {
  embedding: Uint8Array;
  segmentation: Uint8Array;
}

export interface TrackVoices {
  clusterer: VoiceClusterer;
  turns: TurnSplitter;
}

const bytes = (b: unknown): Uint8Array =>
  b instanceof Uint8Array ? b : b instanceof ArrayBuffer ? new Uint8Array(b) : new Uint8Array(b as ArrayBufferLike);

export class VoiceModelCache {
  private models: Promise<VoiceModels> | null = null;

  constructor(private readonly invoke: Invoke) {}

  get(): Promise<VoiceModels> {
    if (!this.models) {
      const fetching = Promise.all([
        this.invoke<ArrayBuffer>('get_voice_model', { name: 'embedding' }),
        this.invoke<ArrayBuffer>('get_voice_model', { name: 'segmentation' }),
      ]).then(([embedding, segmentation]) => ({ embedding: bytes(embedding), segmentation: bytes(segmentation) }));
      this.models = fetching;
      fetching.catch(() => {
        if (this.models === fetching) this.models = null;
      });
    }
    return this.models;
  }
}

// The voices of a track, or null when the track doesn't tell voices apart or the models
// can't be had (logged; the track is then transcribed without voices and turns).
export async function voicesFor(
  speaker: string,
  cache: VoiceModelCache,
  ort: OrtRuntime,
  options: ModelOptions = {},
  warn: (message: string) => void = (m) => console.warn(m),
): Promise<TrackVoices | null> {
  if (speaker !== OTHERS) return null;
  let models: VoiceModels;
  try {
    models = await cache.get();
  } catch (e) {
    warn(`this meeting won't tell voices apart: ${e instanceof Error ? e.message : String(e)}`);
    return null;
  }
  const embed = createEmbedder(ort, models.embedding, options);
  return {
    clusterer: createVoiceClusterer(embed),
    turns: createTurnSplitter(ort, models.segmentation, embed, options),
  };
}

// At the end of a track: the hints for its utterances, then the final labels to the core.
export async function reportVoices(invoke: Invoke, id: string, speaker: string, voices: TrackVoices): Promise<void> {
  const pairs = await invoke<[number, string][] | null>('speaker_hints', { id, speaker });
  const hints = new Map<number, string>();
  for (const [start, name] of pairs ?? []) hints.set(start, name);
  const labels = [...voices.clusterer.finish(hints).entries()];
  await invoke('recording_voices', { id, speaker, method: voices.clusterer.method, labels });
}
