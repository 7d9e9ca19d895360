import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../bridge';
import { installTestBridge, type TestBridge } from '../bridge/testing';
import { drain, fakeVad, levelFrames, positions, repeat, scriptedVad, type FakeVad } from '../shared/audio/testing';
import { FRAME_SAMPLES } from '../shared/audio/types';
import type { TrackVoices } from './trackVoices';
import {
  createTrackTranscriber,
  PIECE_SAMPLES,
  readTrack,
  RecordingTranscription,
  TrackRing,
  type GrowingRecogniser,
  type TrackResult,
} from './tracks';

const PAD = 3200;
const F = FRAME_SAMPLES;
const realTimeout = globalThis.setTimeout;
const settle = () => new Promise((ok) => realTimeout(ok, 0));

describe('TrackRing', () => {
  it.each([
    // pushes, slice asked, what comes back (first and last value, or null)
    ['a slice of what is held', [100], [10, 20], [10, 19]],
    ['a slice reaching past the end is cut there', [100], [90, 200], [90, 99]],
    ['a slice wholly after the end is nothing', [100], [100, 120], null],
    ['overflow keeps the newest capacity, dropping the oldest', [150, 100], [0, 300], [150, 249]],
    ['up to twice the capacity is kept', [100, 100], [0, 300], [0, 199]],
    ['a slice of dropped audio is nothing', [150, 100], [0, 150], null],
    ['a slice partly dropped gives the part still held', [150, 100], [100, 160], [150, 159]],
    ['a push larger than the ring keeps its newest samples', [30, 250], [0, 400], [180, 279]],
  ])('%s', (_, pushes, [from, to], expected) => {
    const ring = new TrackRing(100);
    let at = 0;
    for (const n of pushes) {
      ring.push(positions(at, n));
      at += n;
    }
    const got = ring.slice(from, to);
    expect(got && [got[0], got[got.length - 1]]).toEqual(expected);
    if (got) expect(got.length).toBe(expected![1] - expected![0] + 1);
  });
});

interface Call {
  from: number;
  to: number;
  n: number;
}

// One track fed with samples whose values are their positions, scored per frame by a script,
// transcribed by a recogniser that names each call.
function track(
  scores: number[],
  options: {
    vad?: FakeVad;
    voices?: TrackVoices;
    answer?: (call: Call, n: number) => string | Promise<string>;
    growing?: GrowingRecogniser;
  } = {},
) {
  const vad = options.vad ?? scriptedVad(scores);
  const calls: Call[] = [];
  const t = createTrackTranscriber({
    transcriber: {
      async transcribe(samples) {
        const call = { from: samples[0], to: samples[samples.length - 1] + 1, n: samples.length };
        calls.push(call);
        return options.answer ? options.answer(call, calls.length) : ` u${calls.length} `;
      },
    },
    growing: options.growing,
    vad: vad.factory,
    voices: options.voices,
  });
  const writer = t.writable.getWriter();
  const out = drain(t.readable);
  let pos = 0;
  return {
    vad,
    calls,
    // Writes n samples in one chunk; its time stamp is deliberately wrong: positions count
    // the samples received.
    async write(n: number) {
      // A track that failed refuses further audio; the failure is what `end` gives.
      await writer
        .write({ data: positions(pos, n), index: 0, startOffsetMs: 99_999, durationMs: n / 16, recordingId: 'rec_1' })
        .catch(() => undefined);
      pos += n;
      await settle();
    },
    async frames(n: number) {
      await this.write(n * F);
    },
    async end(): Promise<{ values: TrackResult[]; error?: unknown }> {
      await writer.close().catch(() => undefined);
      return out;
    },
  };
}

const utterances = (values: TrackResult[]) => values.filter((v) => v.type === 'utterance');
const interims = (values: TrackResult[]) => values.filter((v) => v.type === 'interim');

describe('track transcriber', () => {
  it('cuts an utterance with the track settings and transcribes it from the ring with its pad', async () => {
    // Five speech frames are enough for a track; twenty quiet frames are still speech.
    const scores = [...repeat(0, 10), ...repeat(0.9, 5), ...repeat(0.1, 20), ...repeat(0.9, 5), ...repeat(0.1, 21), ...repeat(0, 10)];
    const t = track(scores);
    for (let i = 0; i < scores.length; i++) await t.frames(1);
    const { values, error } = await t.end();
    expect(error).toBeUndefined();
    expect(t.calls).toEqual([
      // 33 frames after it opened, the utterance is still open (its quiet tail is not over).
      { from: 10 * F - PAD, to: 44 * F, n: 34 * F + PAD },
      { from: 10 * F - PAD, to: 40 * F + PAD, n: 30 * F + 2 * PAD },
    ]);
    expect(values).toEqual([
      { type: 'interim', startMs: 300, text: 'u1' },
      { type: 'utterance', startMs: 300, endMs: 1200, text: 'u2' },
    ]);
  });

  it.each([
    ['four frames are too few', [...repeat(0.9, 4), ...repeat(0.1, 30)], 0],
    ['five frames make an utterance', [...repeat(0.9, 5), ...repeat(0.1, 30)], 1],
  ])('%s', async (_, scores, count) => {
    const t = track(scores);
    await t.frames(scores.length);
    expect(utterances((await t.end()).values)).toHaveLength(count);
  });

  it('gives an interim every 33 frames of an open utterance, from its start with the pad', async () => {
    const scores = [...repeat(0, 20), ...repeat(0.9, 100), ...repeat(0.1, 21)];
    const t = track(scores, { answer: (c, n) => (n <= 3 ? `so far ${c.to / F}` : 'whole') });
    for (let i = 0; i < scores.length; i++) await t.frames(1);
    const { values } = await t.end();
    // The utterance opens at frame 20 (the 21st scored); interims at 33, 66 and 99 frames on.
    expect(t.calls.slice(0, 3)).toEqual([54, 87, 120].map((end) => ({ from: 20 * F - PAD, to: end * F, n: end * F - 20 * F + PAD })));
    expect(interims(values)).toEqual([
      { type: 'interim', startMs: 600, text: 'so far 54' },
      { type: 'interim', startMs: 600, text: 'so far 87' },
      { type: 'interim', startMs: 600, text: 'so far 120' },
    ]);
    expect(utterances(values)).toEqual([{ type: 'utterance', startMs: 600, endMs: 3600, text: 'whole' }]);
  });

  it('sends an interim only the new audio when the growing recogniser holds the rest', async () => {
    // A recogniser that keeps the utterance as the core does and answers with its extent.
    const pieces: { offset: number; from?: number; n: number }[] = [];
    let held: Float32Array = new Float32Array(0);
    const growing: GrowingRecogniser = {
      async transcribe(samples, offset) {
        pieces.push({ offset, from: samples[0], n: samples.length });
        if (pieces.length === 3) throw new Error('busy');
        if (offset !== 0 && offset !== held.length) throw new Error('gone');
        const whole = new Float32Array(offset + samples.length);
        whole.set(held.subarray(0, offset));
        whole.set(samples, offset);
        held = whole;
        return `so far ${held[0]}..${held[held.length - 1] + 1}`;
      },
    };
    const scores = [...repeat(0, 20), ...repeat(0.9, 140), ...repeat(0.1, 21)];
    const t = track(scores, { growing, answer: () => 'whole' });
    for (let i = 0; i < scores.length; i++) await t.frames(1);
    const { values } = await t.end();
    const start = 20 * F - PAD;
    expect(pieces).toEqual([
      { offset: 0, from: start, n: 54 * F - start },
      { offset: 54 * F - start, from: 54 * F, n: 33 * F },
      { offset: 87 * F - start, from: 87 * F, n: 33 * F }, // fails: the next starts afresh
      { offset: 0, from: start, n: 153 * F - start },
      { offset: 0, n: 0 }, // the utterance closed: the recogniser lets it go
    ]);
    expect(interims(values).map((v) => v.text)).toEqual([54, 87, 153].map((end) => `so far ${start}..${end * F}`));
    expect(t.calls).toEqual([{ from: start, to: 160 * F + PAD, n: 140 * F + 2 * PAD }]);
    expect(utterances(values)).toEqual([{ type: 'utterance', startMs: 600, endMs: 4800, text: 'whole' }]);
  });

  it('transcribes no silence after speech too short to be an utterance', async () => {
    // Without an end of its own, the blip would stay open and every second of the silence
    // after it would be transcribed as its interim.
    const scores = [...repeat(0.9, 3), ...repeat(0.1, 200)];
    const t = track(scores);
    for (let i = 0; i < scores.length; i++) await t.frames(1);
    const { values } = await t.end();
    expect(t.calls).toEqual([]);
    expect(values).toEqual([]);
  });

  it('drops an interim that comes back after its utterance closed, and an empty one', async () => {
    let release!: (text: string) => void;
    const scores = [...repeat(0.9, 40), ...repeat(0.1, 25)];
    const t = track(scores, {
      answer: (_, n) => (n === 1 ? new Promise<string>((ok) => (release = ok)) : n === 2 ? 'final' : '  '),
    });
    for (let i = 0; i < scores.length; i++) await t.frames(1);
    release('late');
    const { values } = await t.end();
    expect(values).toEqual([{ type: 'utterance', startMs: 0, endMs: 1200, text: 'final' }]);
  });

  it('an interim failure is ignored; an utterance failure fails the track', async () => {
    const scores = [...repeat(0.9, 40), ...repeat(0.1, 25)];
    const ok = track(scores, { answer: (_, n) => (n === 1 ? Promise.reject(new Error('busy')) : 'said') });
    for (let i = 0; i < scores.length; i++) await ok.frames(1);
    expect(await ok.end()).toEqual({ values: [{ type: 'utterance', startMs: 0, endMs: 1200, text: 'said' }] });

    const broken = track(scores.slice(30), { answer: () => Promise.reject(new Error('recogniser failed')) });
    await broken.frames(35);
    expect((await broken.end()).error).toEqual(new Error('recogniser failed'));
  });

  it('cuts frames from chunks of any length, counting the samples received', async () => {
    const scores = [...repeat(0, 10), ...repeat(0.9, 6), ...repeat(0.1, 21)];
    const t = track(scores);
    const sizes = [700, 100, 1000, 13];
    for (const n of [...sizes, scores.length * F - 1813 + 100]) await t.write(n);
    const { values } = await t.end();
    expect(t.calls).toEqual([{ from: 10 * F - PAD, to: 16 * F + PAD, n: 6 * F + 2 * PAD }]);
    expect(values).toEqual([{ type: 'utterance', startMs: 300, endMs: 480, text: 'u1' }]);
    // The 100 samples left over make no frame.
    expect(t.vad.scored).toBe(scores.length);
  });

  it('splits an utterance reaching 15 s at its least speech-like frame', async () => {
    const scores = repeat(0.9, 520);
    scores[300] = 0.6;
    const t = track([...scores, ...repeat(0.1, 21)]);
    await t.frames(541);
    const { values } = await t.end();
    expect(utterances(values).map((u) => [u.startMs, (u as { endMs: number }).endMs])).toEqual([
      [0, 301 * 30],
      [301 * 30, 520 * 30],
    ]);
  });

  it('keeps the detection state of each track its own', async () => {
    const vad = fakeVad((frame) => frame[0]);
    const speech = levelFrames([...repeat(0.9, 6), ...repeat(0.1, 21)]);
    const quiet = levelFrames(repeat(0.1, 27));
    const runs = [vad, vad].map(() =>
      createTrackTranscriber({ transcriber: { transcribe: async (s) => `${s.length}` }, vad: vad.factory }),
    );
    const outs = runs.map((r) => drain(r.readable));
    const writers = runs.map((r) => r.writable.getWriter());
    // Frames of the two tracks interleave; only the first speaks.
    for (let i = 0; i < 27; i++) {
      await writers[0].write({ data: speech.slice(i * F, (i + 1) * F), index: i, startOffsetMs: 0, durationMs: 30, recordingId: 'a' });
      await writers[1].write({ data: quiet.slice(i * F, (i + 1) * F), index: i, startOffsetMs: 0, durationMs: 30, recordingId: 'b' });
    }
    await Promise.all(writers.map((w) => w.close()));
    const [a, b] = await Promise.all(outs);
    expect(vad.created).toBe(2);
    expect(a.values).toEqual([{ type: 'utterance', startMs: 0, endMs: 180, text: `${6 * F + PAD}` }]);
    expect(b.values).toEqual([]);
  });

  it('splits at speaker turns and gives each piece its voice', async () => {
    const turns = vi.fn(async (samples: Float32Array) => (samples.length === 30 * F ? [8 * F, 20 * F] : []));
    let n = 0;
    const voices = {
      turns,
      clusterer: {
        method: 'test',
        assign: vi.fn(async () => {
          n += 1;
          if (n === 2) throw new Error('no embedding');
          return { voice: n, fingerprint: Float32Array.of(n, 0.5) };
        }),
        finish: () => new Map(),
      },
    } as unknown as TrackVoices;
    const scores = [...repeat(0, 10), ...repeat(0.9, 30), ...repeat(0.1, 21)];
    const t = track(scores, { voices, answer: (c, n) => (c.to === 44 * F ? 'interim' : `u${n - 1}`) });
    for (let i = 0; i < scores.length; i++) await t.frames(1);
    const { values } = await t.end();
    expect(turns).toHaveBeenCalledTimes(1);
    expect(t.calls.slice(1)).toEqual([
      { from: 10 * F - PAD, to: 18 * F + PAD, n: 8 * F + 2 * PAD },
      { from: 18 * F - PAD, to: 30 * F + PAD, n: 12 * F + 2 * PAD },
      { from: 30 * F - PAD, to: 40 * F + PAD, n: 10 * F + 2 * PAD },
    ]);
    expect(values).toEqual([
      { type: 'interim', startMs: 300, text: 'interim' },
      { type: 'utterance', startMs: 300, endMs: 540, text: 'u1', voice: 1, fingerprint: Float32Array.of(1, 0.5) },
      { type: 'utterance', startMs: 540, endMs: 900, text: 'u2' },
      { type: 'utterance', startMs: 900, endMs: 1200, text: 'u3', voice: 3, fingerprint: Float32Array.of(3, 0.5) },
    ]);
  });
});

describe('reading a stored track', () => {
  function store(length: number) {
    const asked: { from: number; count: number }[] = [];
    const bridge = installTestBridge({
      read_track: (args) => {
        const { from, count } = args as { from: number; count: number };
        asked.push({ from, count });
        const n = Math.max(0, Math.min(count, length - from));
        return new Float32Array(positions(from, n)).buffer;
      },
    });
    return { asked, bridge };
  }

  it('asks for pieces of 480,000 samples, never more than remain, one ahead at most', async () => {
    const { asked } = store(1_000_000);
    const pieces: number[] = [];
    const stream = readTrack(invoke, '1700000000000', 'you', 1_000_000, (n) => pieces.push(n));
    const reader = stream.getReader();
    await settle();
    expect(asked).toHaveLength(1); // read ahead by one before anything was taken
    const first = await reader.read();
    expect(first.value?.startOffsetMs).toBe(0);
    expect(first.value?.data[PIECE_SAMPLES - 1]).toBe(PIECE_SAMPLES - 1);
    for (;;) if ((await reader.read()).done) break;
    expect(asked).toEqual([
      { from: 0, count: 480_000 },
      { from: 480_000, count: 480_000 },
      { from: 960_000, count: 40_000 },
    ]);
    expect(pieces).toEqual([480_000, 480_000, 40_000]);
  });

  it('ends where the file ends when it holds less than its count', async () => {
    const { asked } = store(1000);
    const { values } = await drain(readTrack(invoke, '1', 'you', 5000));
    expect(values.map((c) => c.data.length)).toEqual([1000]);
    expect(asked).toEqual([{ from: 0, count: 5000 }, { from: 1000, count: 4000 }]);
  });
});

describe('recording transcription', () => {
  afterEach(() => {
    delete (globalThis as unknown as Window).__MIVONA_TEST_BRIDGE__;
    vi.restoreAllMocks();
  });

  const speech = levelFrames([...repeat(0.9, 6), ...repeat(0.1, 21)]);

  function page(handlers: Parameters<typeof installTestBridge>[0] = {}, voices?: (speaker: string) => Promise<TrackVoices | null>) {
    const bridge: TestBridge = installTestBridge({
      transcribe: () => 'hello mivona. and more',
      transcribe_interim: () => 'hello mivona. and more',
      recording_event: () => null,
      recording_voices: () => null,
      speaker_hints: () => [],
      transcribe_again_progress: () => null,
      ...handlers,
    });
    const emitted: { event: string; payload: unknown }[] = [];
    const tracks = new RecordingTranscription({
      invoke,
      emit: (event, payload) => emitted.push({ event, payload }),
      vad: fakeVad((frame) => frame[0]).factory,
      voices,
    });
    const args = (command: string) => bridge.calls.filter((c) => c.command === command).map((c) => c.args);
    return { bridge, tracks, emitted, args };
  }

  it('transcribes each live track under its tag and reports utterances with the vocabulary', async () => {
    const p = page();
    p.tracks.handle({ type: 'recordingStart', id: '1700000000000', tracks: [{ tag: 3, speaker: 'you' }, { tag: 4, speaker: 'others' }], vocabulary: ['Mivona'] });
    expect(p.tracks.liveTags).toEqual([3, 4]);
    p.tracks.feed(4, speech);
    p.tracks.feed(9, speech); // no track has this tag
    p.tracks.handle({ type: 'recordingStop', id: '1700000000000' });
    expect(p.tracks.liveTags).toEqual([]);
    p.tracks.feed(4, speech); // stopped: dropped
    await vi.waitFor(() => expect(p.args('recording_event')).toHaveLength(1));
    expect(p.args('recording_event')).toEqual([
      { id: '1700000000000', speaker: 'others', segment: { startMs: 0, endMs: 180, text: 'hello Mivona and more' } },
    ]);
    // Without voice models nothing is clustered, so no voices are reported.
    expect(p.args('recording_voices')).toEqual([]);
  });

  it('broadcasts interim text as recording-partial', async () => {
    const p = page();
    p.tracks.handle({ type: 'recordingStart', id: '17', tracks: [{ tag: 1, speaker: 'you' }], vocabulary: ['Mivona'] });
    p.tracks.feed(1, levelFrames(repeat(0.9, 40)));
    await vi.waitFor(() => expect(p.emitted).toHaveLength(1));
    expect(p.emitted).toEqual([{ event: 'recording-partial', payload: { id: '17', speaker: 'you', startMs: 0, text: 'hello Mivona and more' } }]);
    // The interim went as the track's key, offset 0 and the utterance so far (34 frames).
    const [body] = p.args('transcribe_interim') as ArrayBuffer[];
    const view = new DataView(body);
    expect([view.getUint32(0, true) > 0, view.getUint32(4, true), (body.byteLength - 8) / 4]).toEqual([true, 0, 34 * F]);
    expect(view.getFloat32(8, true)).toBeCloseTo(0.9);
    expect(p.args('transcribe')).toEqual([]);
    p.tracks.handle({ type: 'recordingStop', id: '17' });
  });

  it('a failed recording_event is logged and the next utterances are still sent', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let n = 0;
    const p = page({
      recording_event: () => {
        n += 1;
        if (n === 1) throw 'no such recording';
        return null;
      },
    });
    p.tracks.handle({ type: 'recordingStart', id: '17', tracks: [{ tag: 1, speaker: 'you' }], vocabulary: [] });
    p.tracks.feed(1, speech);
    p.tracks.feed(1, speech);
    p.tracks.handle({ type: 'recordingStop', id: '17' });
    await vi.waitFor(() => expect(p.args('recording_event')).toHaveLength(2));
    expect(error).toHaveBeenCalledWith('recording_event failed', 'no such recording');
  });

  it('the others track reports its voices when it ends, even with no utterance', async () => {
    const voices: TrackVoices = {
      turns: async () => [],
      clusterer: { method: 'test method', assign: async () => null, finish: () => new Map() },
    } as unknown as TrackVoices;
    const asked: string[] = [];
    const p = page({}, async (speaker) => {
      asked.push(speaker);
      return voices;
    });
    p.tracks.handle({ type: 'recordingStart', id: '17', tracks: [{ tag: 1, speaker: 'you' }, { tag: 2, speaker: 'others' }], vocabulary: [] });
    p.tracks.handle({ type: 'recordingStop', id: '17' });
    await vi.waitFor(() => expect(p.args('recording_voices')).toHaveLength(1));
    expect(asked).toEqual(['others']);
    expect(p.args('recording_voices')).toEqual([{ id: '17', speaker: 'others', method: 'test method', labels: [] }]);
  });

  it.each([
    [
      'tracks of 0 samples end at once against a total of 1',
      [{ speaker: 'you', samples: 0 }],
      {},
      [{ id: '17', progress: 1, done: true }],
    ],
    [
      'each piece read adds to the progress, which reaches 100 % only when the transcripts are done',
      [{ speaker: 'you', samples: 600_000 }, { speaker: 'others', samples: 200_000 }],
      {},
      [
        { id: '17', progress: 480_000 / 800_000, done: false },
        { id: '17', progress: 680_000 / 800_000, done: false },
        { id: '17', progress: 0.99, done: false },
        { id: '17', progress: 1, done: true },
      ],
    ],
    [
      'a failed read ends it with the error',
      [{ speaker: 'you', samples: 1000 }],
      { read_track: () => Promise.reject('no audio in the file') },
      [{ id: '17', progress: 0, done: true, error: 'no audio in the file' }],
    ],
  ])('replay: %s', async (_, tracks, handlers, progress) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const p = page({
      read_track: (args) => new Float32Array(Math.min((args as { count: number }).count, 600_000)).buffer,
      ...handlers,
    });
    p.tracks.handle({ type: 'recordingReplay', id: '17', tracks, vocabulary: [] });
    await vi.waitFor(() => expect(p.args('transcribe_again_progress').at(-1)).toMatchObject({ done: true }));
    const got = p.args('transcribe_again_progress');
    // The two tracks are read side by side: compare the progress values in order.
    expect(got.map((a) => (a as { progress: number }).progress)).toEqual(progress.map((a) => a.progress));
    expect(got.at(-1)).toEqual(progress.at(-1));
  });
});
