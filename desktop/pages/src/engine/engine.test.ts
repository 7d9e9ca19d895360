import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, invoke } from '../bridge';
import { installTestBridge, type TestBridge } from '../bridge/testing';
import { levelFrames, levelVad, repeat, type FakeVad } from '../shared/audio/testing';
import { CleanupRoutes, routeTable } from './cleanup';
import { Engine, type RecordingTracks } from './engine';

// Reads a `dictation_event` event the way the core does: a known "type", every required key
// with its JSON type, unsigned integers where the core wants them; null counts as absent only
// for `live`, `cleanup` and `stages`.
function readEvent(e: Record<string, unknown>): void {
  const uint = (k: string) => {
    if (!Number.isInteger(e[k]) || (e[k] as number) < 0) throw `invalid type for \`${k}\``;
  };
  const str = (k: string, optional = false) => {
    if (optional && (e[k] === undefined || e[k] === null)) return;
    if (typeof e[k] !== 'string') throw `invalid type for \`${k}\``;
  };
  switch (e.type) {
    case 'partial':
      str('text');
      str('committed');
      str('live', true);
      uint('seq');
      uint('epoch');
      if (e.submit !== undefined && typeof e.submit !== 'boolean') throw 'invalid type for `submit`';
      return;
    case 'final':
      str('text');
      uint('epoch');
      str('cleanup', true);
      if (e.stages !== undefined && e.stages !== null) {
        if (!Array.isArray(e.stages)) throw 'invalid type for `stages`';
        for (const s of e.stages as Record<string, unknown>[]) {
          if (typeof s.label !== 'string' || typeof s.text !== 'string') throw 'invalid stage';
          if (s.detail !== undefined && s.detail !== null && typeof s.detail !== 'string') throw 'invalid stage';
        }
      }
      return;
    case 'speech':
      if (typeof e.speaking !== 'boolean') throw 'invalid type for `speaking`';
      return;
    case 'error':
      str('message');
      return;
    default:
      throw `unknown variant \`${String(e.type)}\``;
  }
}

// The core as the engine page meets it: commands answered here, messages and frames sent over
// the channel the page attached.
class FakeCore {
  bridge: TestBridge;
  events: { id: number; event: Record<string, unknown> }[] = [];
  transcribed: number[] = [];
  channel = 0;
  answer: (n: number, samples: Float32Array) => string | Promise<string> = (n) => `u${n}`;
  refine: (text: string) => string | Promise<string> = (text) => text;

  constructor() {
    this.bridge = installTestBridge({
      attach_engine: (args) => {
        this.channel = ((args as Record<string, unknown>).channel as Channel).id;
        return null;
      },
      transcribe: (body) => {
        if (!(body instanceof ArrayBuffer)) throw 'expected raw audio';
        const samples = new Float32Array(body);
        this.transcribed.push(samples.length);
        return this.answer(this.transcribed.length, samples);
      },
      dictation_event: (args) => {
        const { id, event } = JSON.parse(JSON.stringify(args)) as { id: number; event: Record<string, unknown> };
        readEvent(event);
        this.events.push({ id, event });
        return null;
      },
      cleanup_text: (args) => this.refine((args as { text: string }).text),
      debug_event: () => null,
      engine_log: () => null,
    });
  }

  send(message: object): void {
    this.bridge.send(this.channel, JSON.parse(JSON.stringify(message)));
  }

  // Audio as the capture thread sends it: 100 ms frames of the given stream.
  audio(samples: Float32Array, stream = 0): void {
    for (let at = 0; at < samples.length; at += 1600) {
      const piece = samples.subarray(at, at + 1600);
      const frame = new ArrayBuffer(4 + piece.length * 4);
      const view = new DataView(frame);
      view.setUint32(0, stream, true);
      piece.forEach((v, i) => view.setFloat32(4 + i * 4, v, true));
      this.bridge.send(this.channel, frame);
    }
  }

  eventsOf(id: number): Record<string, unknown>[] {
    return this.events.filter((e) => e.id === id).map((e) => e.event);
  }

  debugEvents(): Record<string, unknown>[] {
    return this.bridge.calls.filter((c) => c.command === 'debug_event').map((c) => c.args as Record<string, unknown>);
  }
}

const utterance = (speech = 10) => levelFrames([...repeat(0, 5), ...repeat(0.9, speech), ...repeat(0, 20)]);
const start = (id: number, over: object = {}) => ({ type: 'start', id, commands: null, cleanup: [], vocabulary: [], layers: {}, ...over });
const types = (events: Record<string, unknown>[]) => events.map((e) => e.type);

let core: FakeCore;
let vad: FakeVad;
let engine: Engine;
let tracks: RecordingTracks & { messages: unknown[]; fed: [number, number][] };

beforeEach(async () => {
  core = new FakeCore();
  vad = levelVad();
  tracks = {
    messages: [],
    fed: [],
    handle(m) {
      this.messages.push(m);
    },
    feed(tag, samples) {
      this.fed.push([tag, samples.length]);
    },
  };
  engine = new Engine({ invoke, vad: vad.factory, tracks, interimIntervalMs: 60_000, routes: new CleanupRoutes(routeTable(invoke)) });
  await invoke('attach_engine', { channel: new Channel(engine.handle) });
});

afterEach(() => {
  delete (globalThis as unknown as Window).__MIVONA_TEST_BRIDGE__;
  vi.restoreAllMocks();
});

const finalOf = async (id: number) => {
  await vi.waitFor(() => expect(types(core.eventsOf(id))).toContain('final'));
  return core.eventsOf(id).find((e) => e.type === 'final')!;
};

describe('engine page dictation', () => {
  it('streams speech events, a processed partial and the final result of one utterance', async () => {
    core.answer = () => 'we use mivona. then press enter';
    core.send(start(3, { vocabulary: ['Mivona'] }));
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(3))).toContain('partial'));
    core.send({ type: 'stop', id: 3, cleanup: false });
    const final = await finalOf(3);
    expect(core.eventsOf(3)).toEqual([
      { type: 'speech', speaking: true },
      { type: 'speech', speaking: false },
      { type: 'partial', text: 'we use Mivona then', committed: 'we use Mivona then', live: 'we use Mivona then', seq: 1, epoch: 0, submit: true },
      final,
    ]);
    expect(final).toEqual({
      type: 'final',
      text: 'we use Mivona then\r',
      epoch: 0,
      stages: [
        { label: 'Transcribed', text: 'we use mivona. then press enter' },
        { label: 'Pause periods rejoined', text: 'we use mivona then press enter' },
        { label: 'Vocabulary', text: 'we use Mivona then press enter' },
        { label: 'Voice commands', text: 'we use Mivona then\r' },
      ],
    });
    // Speech in frames 5 to 14: from the stream's start (the lead pad is clamped) to 200 ms after.
    expect(core.transcribed).toEqual([15 * 480 + 3200]);
    expect(core.debugEvents()).toContainEqual({ kind: 'keyword', label: 'Heard "press enter"', detail: 'press enter' });
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
    expect([vad.created, vad.destroyed]).toEqual([1, 1]);
  });

  it('drops frames that come before the start or after the dictation ended, and ignores late stop and cancel', async () => {
    core.audio(utterance());
    core.send(start(1));
    core.send({ type: 'stop', id: 1, cleanup: false });
    expect(await finalOf(1)).toMatchObject({ text: '', stages: [{ label: 'Transcribed', text: '' }] });
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
    core.audio(utterance());
    core.send({ type: 'cancel', id: 1 });
    core.send({ type: 'stop', id: 1, cleanup: true });
    await new Promise((ok) => setTimeout(ok, 20));
    expect(core.transcribed).toEqual([]);
    expect(types(core.eventsOf(1))).toEqual(['final']);
  });

  it('ignores messages for another dictation', async () => {
    core.send(start(5));
    core.send({ type: 'stop', id: 4, cleanup: false });
    core.send({ type: 'cancel', id: 6 });
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(5))).toContain('partial'));
    expect(engine.currentId).toBe(5);
    core.send({ type: 'stop', id: 5, cleanup: false });
    await finalOf(5);
  });

  it('sends nothing more after a cancel', async () => {
    core.send(start(2));
    core.audio(levelFrames(repeat(0.9, 10)));
    await vi.waitFor(() => expect(types(core.eventsOf(2))).toEqual(['speech']));
    core.send({ type: 'cancel', id: 2 });
    core.audio(levelFrames(repeat(0, 20)));
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
    expect(types(core.eventsOf(2))).toEqual(['speech']);
  });

  it('suppresses the final result when a cancel arrives after the stop, while it is being computed', async () => {
    let release!: (t: string) => void;
    core.answer = () => new Promise((ok) => (release = ok));
    core.send(start(8));
    core.audio(levelFrames([...repeat(0.9, 10), ...repeat(0, 3)]));
    core.send({ type: 'stop', id: 8, cleanup: false });
    await vi.waitFor(() => expect(core.transcribed).toHaveLength(1));
    core.send({ type: 'cancel', id: 8 });
    release('too late');
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
    expect(types(core.eventsOf(8))).toEqual(['speech']);
  });

  it('ends a running dictation when a new one starts, releasing its voice activity and timer', async () => {
    vi.spyOn(globalThis, 'clearInterval');
    core.send(start(1));
    core.audio(levelFrames(repeat(0.9, 10)));
    await vi.waitFor(() => expect(types(core.eventsOf(1))).toEqual(['speech']));
    core.send(start(2));
    await vi.waitFor(() => expect(vad.destroyed).toBe(1));
    expect(clearInterval).toHaveBeenCalled();
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(2))).toContain('partial'));
    core.send({ type: 'stop', id: 2, cleanup: false });
    await finalOf(2);
    expect(types(core.eventsOf(1))).toEqual(['speech']);
    expect(core.transcribed).toHaveLength(1);
  });

  it('reports a failed recognition as the pipeline failing', async () => {
    core.answer = () => Promise.reject('the recogniser is not loaded');
    core.send(start(4));
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(4))).toContain('error'));
    expect(core.eventsOf(4).at(-1)).toEqual({ type: 'error', message: 'Speech pipeline failed: the recogniser is not loaded' });
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
  });

  it('switches text layers: off in the start message, back on with a later layers message', async () => {
    core.answer = (n) => (n === 1 ? 'first new line' : 'second new line');
    core.send(start(6, { layers: { commands: false, pauses: true } }));
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(6))).toContain('partial'));
    expect(core.eventsOf(6).at(-1)).toMatchObject({ text: 'first new line' });
    core.send({ type: 'layers', id: 6, layers: { pauses: false } });
    core.audio(utterance());
    await vi.waitFor(() => expect(core.eventsOf(6).filter((e) => e.type === 'partial')).toHaveLength(2));
    // Only the command at the end is at a boundary; the first "new line" stays words.
    expect(core.eventsOf(6).at(-1)).toMatchObject({ text: 'first new line second\n', committed: 'first new line second\n' });
    core.send({ type: 'stop', id: 6, cleanup: false });
    await finalOf(6);
  });

  it('re-sends the latest partial with the same numbers and a live text fitted to a new context', async () => {
    core.answer = () => 'The report is ready';
    core.send(start(9));
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(9))).toContain('partial'));
    core.send({ type: 'context', id: 9, context: { app: 'Mail', before: 'as you can see ' } });
    await vi.waitFor(() => expect(core.eventsOf(9).filter((e) => e.type === 'partial')).toHaveLength(2));
    const [first, again] = core.eventsOf(9).filter((e) => e.type === 'partial');
    expect(first.live).toBe('The report is ready');
    expect(again).toEqual({ ...first, live: 'the report is ready' });
    core.send({ type: 'stop', id: 9, cleanup: false });
    expect((await finalOf(9)).text).toBe('the report is ready');
  });

  it('applies a checkpoint: later results carry the next epoch and leave out the text taken over', async () => {
    core.send(start(10));
    core.audio(utterance());
    await vi.waitFor(() => expect(types(core.eventsOf(10))).toContain('partial'));
    core.send({ type: 'checkpoint', id: 10, seq: 1 });
    core.audio(utterance());
    await vi.waitFor(() => expect(core.eventsOf(10).filter((e) => e.type === 'partial')).toHaveLength(2));
    expect(core.eventsOf(10).at(-1)).toMatchObject({ text: 'u2', committed: 'u2', seq: 2, epoch: 1 });
    core.send({ type: 'stop', id: 10, cleanup: false });
    expect(await finalOf(10)).toMatchObject({ text: 'u2', epoch: 1 });
  });

  it('cleans up while the user talks and at the end when the stop asks for it', async () => {
    core.answer = (n) => (n === 1 ? 'first point is done.' : 'And the second one');
    core.refine = (text) => text[0].toUpperCase() + text.slice(1);
    core.send(start(11, { cleanup: ['apple'] }));
    core.audio(utterance());
    await vi.waitFor(() => expect(core.debugEvents().map((d) => d.kind)).toContain('refine'));
    expect(core.debugEvents().find((d) => d.kind === 'refine')).toMatchObject({
      label: 'Cleaned while you talked',
      detail: expect.stringMatching(/^\d+ ms\n- first point is done\.\n\+ First point is done\.$/),
    });
    // The clean-up result re-sends the partial with the cleaned live text.
    await vi.waitFor(() => expect(core.eventsOf(11).at(-1)).toMatchObject({ type: 'partial', live: 'First point is done.' }));
    // Still speaking when the stop comes: the last utterance is cleaned at the end.
    core.audio(levelFrames([...repeat(0, 5), ...repeat(0.9, 10)]));
    core.send({ type: 'stop', id: 11, cleanup: true });
    const final = await finalOf(11);
    expect(final.text).toBe('First point is done. And the second one');
    expect(final.cleanup).toBe('applied');
    const stage = (final.stages as { label: string; detail?: string }[]).find((s) => s.label === 'Cleanup')!;
    expect(stage.detail).toMatch(/^2 batches, 1 while you talked \(early \d+ ms, at the end \d+ ms\)\napple \(\d+ ms\)\napple \(\d+ ms\)$/);
  });

  it('runs no clean-up at the end when the stop says so, even with routes', async () => {
    core.refine = () => 'SHOUTED';
    core.send(start(12, { cleanup: ['apple'] }));
    core.audio(levelFrames([...repeat(0.9, 10), ...repeat(0, 3)]));
    core.send({ type: 'stop', id: 12, cleanup: false });
    const final = await finalOf(12);
    expect(final).not.toHaveProperty('cleanup');
    expect(final.text).toBe('u1');
  });

  it('hands recording messages and frames of other streams to the recording tracks', () => {
    core.send({ type: 'recordingStart', id: 'r1', tracks: [{ tag: 7, speaker: 'you' }], vocabulary: [] });
    core.audio(new Float32Array(1600), 7);
    core.send({ type: 'recordingStop', id: 'r1' });
    expect(tracks.messages.map((m) => (m as { type: string }).type)).toEqual(['recordingStart', 'recordingStop']);
    expect(tracks.fed).toEqual([[7, 1600]]);
  });

  it('logs a refused dictation event and a message it does not know', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    core.bridge.handlers.dictation_event = () => Promise.reject('missing field `committed`');
    core.send(start(13));
    core.audio(levelFrames(repeat(0.9, 3)));
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('dictation_event failed', 'missing field `committed`'));
    core.send({ type: 'reboot' });
    core.send({ id: 13 });
    expect(warn.mock.calls).toEqual([['engine: unknown message type "reboot"'], ['engine: a message without a type was dropped']]);
  });
});
