import { describe, expect, it } from 'vitest';
import { entryTime } from '../common/format';
import {
  appended, droppedFile, duration, emptyListText, footerSpeakers, metaLine, missesOtherSide, onlyOwnSide, plainText,
  selectedOf, separateTooltip, shareDocument, sourceLine, sourceTooltip, speakerCaption, speakerNames, startActions,
  statusIds, titlesOf, withRow, withoutPartial, withUtterance, type RecordingInfo, type RecordingStatus, type Utterance,
} from './recordings-logic';

const now = new Date(2026, 11, 17, 15, 0, 0);
const at = (h: number, m: number, s = 0) => new Date(2026, 11, 17, h, m, s).getTime();

const you = { id: 'you', label: 'You', source: 'microphone' as const };
const others = { id: 'others', label: 'Others', source: 'systemAudio' as const };

function rec(over: Partial<RecordingInfo>): RecordingInfo {
  return {
    id: '1', kind: 'note', title: 'Voice note', app: null, window: null, during: null, startedAt: at(9, 5),
    endedAt: at(9, 9, 5), tracks: [you], output: null, ...over,
  };
}

const idle: RecordingStatus = { active: [], transcribing: {} };

describe('durations', () => {
  it.each([
    [0, '0:00'], [999, '0:00'], [245_000, '4:05'], [3_599_999, '59:59'], [3_723_000, '1:02:03'], [-5, '0:00'],
  ])('%d ms reads %s', (ms, text) => expect(duration(ms)).toBe(text));
});

describe('meta line', () => {
  const meeting = rec({ id: 'm', kind: 'meeting', title: 'Zoom meeting', app: 'Zoom', endedAt: null });
  const list = [meeting, rec({ id: 'x', kind: null, title: '', unreadable: "its details file isn't text" })];
  it.each([
    ['a finished note', rec({}), idle, `${entryTime(at(9, 5), now)} · 4:05`],
    ['a dictation into an app', rec({ kind: 'dictation', app: 'Firefox', endedAt: at(9, 5, 3) }), idle,
      `${entryTime(at(9, 5), now)} · in Firefox · 0:03`],
    ['a meeting does not say its app', rec({ kind: 'meeting', app: 'Zoom' }), idle, `${entryTime(at(9, 5), now)} · 4:05`],
    ['a note taken during a listed meeting', rec({ during: 'm' }), idle, `${entryTime(at(9, 5), now)} · during Zoom meeting · 4:05`],
    ['a note taken during a meeting not listed', rec({ during: 'gone' }), idle, `${entryTime(at(9, 5), now)} · during a meeting · 4:05`],
    ['a running recording', meeting, { active: [meeting], transcribing: {} }, `${entryTime(at(9, 5), now)} · recording`],
    ['an interrupted recording', meeting, idle, `${entryTime(at(9, 5), now)} · interrupted`],
    ['transcribed again', rec({}), { active: [], transcribing: { '1': 0.426 } }, `${entryTime(at(9, 5), now)} · transcribing again, 43%`],
    ['one whose details can\'t be read', rec({ kind: null, title: '', endedAt: null, unreadable: 'its details file is cut short or damaged' }),
      idle, `${entryTime(at(9, 5), now)} · details can't be read`],
    ['a note taken during a meeting whose details can\'t be read', rec({ during: 'x' }), idle,
      `${entryTime(at(9, 5), now)} · during Recording that can't be read · 4:05`],
    ['an imported file', rec({ kind: 'upload' }), { active: [], transcribing: { '1': 0.34 } }, `${entryTime(at(9, 5), now)} · transcribing the file, 34%`],
  ])('%s', (_name, r, status, line) => expect(metaLine(r, titlesOf(list), status, now)).toBe(line));

  it('names a meeting the list window told the title of, though its row isn\'t loaded', () => {
    expect(metaLine(rec({ during: 'far' }), titlesOf([], { far: 'Standup', bad: null }), idle, now))
      .toBe(`${entryTime(at(9, 5), now)} · during Standup · 4:05`);
    expect(metaLine(rec({ during: 'bad' }), titlesOf([], { far: 'Standup', bad: null }), idle, now))
      .toBe(`${entryTime(at(9, 5), now)} · during Recording that can't be read · 4:05`);
  });

  it('another day shows the month and day', () => {
    expect(metaLine(rec({ startedAt: new Date(2026, 0, 2, 9, 5).getTime(), endedAt: null }), {}, idle, now))
      .toBe(`${entryTime(new Date(2026, 0, 2, 9, 5).getTime(), now)} · interrupted`);
    expect(entryTime(new Date(2026, 0, 2, 9, 5).getTime(), now)).toMatch(/Jan/);
  });
});

describe('the list window and selection', () => {
  const list = [rec({ id: 'a', kind: 'dictation' }), rec({ id: 'b', kind: 'meeting' }), rec({ id: 'c', kind: 'dictation' })];
  const dictations = list.filter((r) => r.kind === 'dictation');
  it('the chosen recording stays selected while it is at hand, else the first shown', () => {
    expect(selectedOf(list, dictations, 'b')?.id).toBe('b');
    expect(selectedOf(list, dictations, 'gone')?.id).toBe('a');
    expect(selectedOf(list, [], null)).toBeUndefined();
  });
  it('an empty filter says whether anything is stored at all', () => {
    expect(emptyListText(3)).toBe('Nothing here yet.');
    expect(emptyListText(0)).toBe('Your transcripts will show up here.');
  });

  // Rows started at 9:00, 8:00 and 7:00 loaded of a list of `total`.
  const rows = [rec({ id: '9', startedAt: at(9, 0) }), rec({ id: '8', startedAt: at(8, 0) }), rec({ id: '7', startedAt: at(7, 0) })];
  const ids = (r: RecordingInfo[]) => r.map((x) => x.id);
  it.each([
    ['a new recording goes first', { id: 'n', recording: rec({ id: 'n', startedAt: at(10, 0) }) }, 'all', 3, 50, ['n', '9', '8', '7'], 1],
    ['a changed row keeps its place and takes the new record', { id: '8', recording: rec({ id: '8', startedAt: at(8, 0), title: 'T' }) },
      'all', 3, 50, ['9', '8', '7'], 0],
    ['a row no longer listed is taken out', { id: '8', recording: null }, 'all', 3, 50, ['9', '7'], -1],
    ['a recording never listed and gone changes nothing', { id: 'x', recording: null }, 'all', 3, 50, ['9', '8', '7'], 0],
    ['a new recording of another kind than the filter\'s stays out', { id: 'n', recording: rec({ id: 'n', kind: 'meeting', startedAt: at(10, 0) }) },
      'note', 3, 50, ['9', '8', '7'], 0],
    ['a row that no longer fits the filter is taken out', { id: '9', recording: rec({ id: '9', kind: 'meeting', startedAt: at(9, 0) }) },
      'note', 3, 50, ['8', '7'], -1],
    ['a new row keeps the rows held to what was asked for', { id: 'n', recording: rec({ id: 'n', startedAt: at(10, 0) }) },
      'all', 3, 3, ['n', '9', '8'], 1],
    ['an older row while more are stored is left for scrolling', { id: 'o', recording: rec({ id: 'o', startedAt: at(6, 0) }) },
      'all', 10, 50, ['9', '8', '7'], 1],
    ['an older row goes last when every row is loaded', { id: 'o', recording: rec({ id: 'o', startedAt: at(6, 0) }) },
      'all', 3, 50, ['9', '8', '7', 'o'], 1],
  ] as const)('%s', (_name, change, filter, total, keep, after, added) => {
    const next = withRow(rows, change as never, filter, total, keep);
    expect(ids(next.rows)).toEqual(after);
    expect(next.added).toBe(added);
  });
  it('more rows hold no row twice; the status\'s ids change only when a recording starts, stops or is transcribed', () => {
    expect(ids(appended(rows, [rec({ id: '7' }), rec({ id: '6' })]))).toEqual(['9', '8', '7', '6']);
    const meeting = rec({ id: 'm' });
    expect(statusIds({ active: [meeting], transcribing: { a: 0.1 } })).toBe(statusIds({ active: [meeting], transcribing: { a: 0.9 } }));
    expect(statusIds({ active: [meeting], transcribing: {} })).not.toBe(statusIds(idle));
  });
});

describe('source line', () => {
  const source = {
    platform: 'Debian GNU/Linux 12 (bookworm)', device: 'ana-laptop', model: 'ThinkPad X1', appVersion: '0.2.0',
    timeZone: 'Europe/Berlin', transcription: { by: 'device', model: 'parakeet-tdt-0.6b-v3-int8' },
  };
  it.each([
    ['a dictation', rec({ kind: 'dictation', app: 'Firefox', source }),
      'Recorded on ana-laptop · into Firefox · transcribed on device with Parakeet v3 · Europe/Berlin'],
    ['a meeting', rec({ kind: 'meeting', app: 'Zoom', source }),
      'Recorded on ana-laptop · from Zoom · transcribed on device with Parakeet v3 · Europe/Berlin'],
    ['an upload from elsewhere', rec({ kind: 'upload', source: { ...source, device: '', timeZone: '', file: 'talk.mp3',
      transcription: { by: 'service', model: 'whisper' } } }),
      'Recorded on this computer · from talk.mp3 · transcribed by whisper'],
  ])('%s', (_name, r, line) => expect(sourceLine(r)).toBe(line));
  it('none without a source; the tooltip names the system, the hardware and the version', () => {
    expect(sourceLine(rec({}))).toBeNull();
    expect(sourceTooltip(source)).toBe('Debian GNU/Linux 12 (bookworm) · ThinkPad X1 · Mivona 0.2.0');
  });
});

describe('transcript', () => {
  const u = (id: string, speaker: string, startMs: number, text = id): Utterance => ({ id, speaker, startMs, endMs: startMs + 1, text });
  it('a live utterance is added in time order or replaces the one with its id', () => {
    let list = [u('you-0', 'you', 0), u('you-5000', 'you', 5000)];
    list = withUtterance(list, u('others-2000', 'others', 2000));
    list = withUtterance(list, u('you-5000', 'you', 5000, 'again'));
    expect(list.map((x) => `${x.id}:${x.text}`)).toEqual(['you-0:you-0', 'others-2000:others-2000', 'you-5000:again']);
  });
  it('two voices on the other track are speakers; the own track is its label; stored names win', () => {
    const meeting = rec({
      kind: 'meeting', tracks: [you, others],
      speakers: [{ id: 1, name: null, voices: [{ utterances: ['others-1000'] }] },
        { id: 2, name: null, voices: [{ utterances: ['others-2000'] }] }],
    });
    const lines = [u('you-0', 'you', 0), u('others-1000', 'others', 1000), u('others-2000', 'others', 2000)];
    expect(speakerNames(meeting, lines, {})).toEqual(['You', 'Speaker 1', 'Speaker 2']);
    meeting.speakers![1].name = 'Ben';
    expect(speakerNames(meeting, lines, {})).toEqual(['You', 'Speaker 1', 'Ben']);
    expect(speakerNames(rec({ tracks: [you, others] }), lines, { 'others-1000': 1 })).toEqual(['You', 'Others', 'Others']);
    expect(speakerNames(rec({ tracks: [you] }), [u('x-0', 'x', 0)], {})).toEqual(['x']);
  });
  it('the plain text joins the utterances', () => {
    expect(plainText([u('a', 'you', 0, ' Hello '), u('b', 'you', 1, 'world.')])).toBe('Hello world.');
  });
  it('the shared document carries the names the view shows, and only on recordings with more than one track', () => {
    const lines = [u('you-0', 'you', 0, 'Hi.'), u('others-1000', 'others', 1000, 'Hello.')];
    const meeting = rec({ kind: 'meeting', title: 'Zoom meeting', tracks: [you, others], startedAt: at(9, 0), endedAt: at(9, 30) });
    expect(shareDocument(meeting, lines, ['You', 'Ben'])).toEqual({
      title: 'Zoom meeting', startedAt: at(9, 0), durationMs: 30 * 60_000,
      lines: [{ speaker: 'You', startMs: 0, endMs: 1, text: 'Hi.' }, { speaker: 'Ben', startMs: 1000, endMs: 1001, text: 'Hello.' }],
    });
    const running = shareDocument(rec({ endedAt: null }), lines.slice(0, 1), ['You']);
    expect(running.durationMs).toBeNull();
    expect(running.lines).toEqual([{ startMs: 0, endMs: 1, text: 'Hi.' }]);
    expect('speaker' in running.lines[0]).toBe(false);
    // One whose details can't be read still shares its transcript, under the title it is shown by.
    const damaged = rec({ kind: null, title: '', tracks: [], endedAt: null, unreadable: 'its details file isn\'t text' });
    expect(shareDocument(damaged, lines.slice(0, 1), ['you']).title).toBe("Recording that can't be read");
  });
});

describe('only your side', () => {
  it.each([
    ['a finished single-track meeting', rec({ kind: 'meeting' }), false, true],
    ['a meeting with the others\' track', rec({ kind: 'meeting', tracks: [you, others] }), false, false],
    ['a meeting still recorded', rec({ kind: 'meeting', endedAt: null }), true, false],
    ['a meeting transcribed again', rec({ kind: 'meeting' }), true, false],
    ['an interrupted meeting', rec({ kind: 'meeting', endedAt: null }), false, false],
    ['a voice note', rec({}), false, false],
  ])('%s', (_, r, live, shown) => expect(onlyOwnSide(r, live)).toBe(shown));
});

describe('starting and following a recording', () => {
  const meeting = rec({ id: 'm', kind: 'meeting', title: 'Meeting', endedAt: null, tracks: [you, others] });
  const note = rec({ id: 'n', endedAt: null });
  const running = (...active: RecordingInfo[]): RecordingStatus => ({ active, transcribing: {} });

  it.each([
    ['nothing runs', idle, [['note', 'New voice note', true], ['meeting', 'Record meeting', false]]],
    ['a meeting runs: a note is taken in it', running(meeting), [['note', 'Take a note', true]]],
    ['a note runs: only a meeting can start', running(note), [['meeting', 'Record meeting', false]]],
    ['both run: nothing to start', running(meeting, note), []],
    ['no status yet', undefined, [['note', 'New voice note', true], ['meeting', 'Record meeting', false]]],
  ])('%s', (_, status, expected) => {
    expect(startActions(status).map((a) => [a.kind, a.caption, a.primary])).toEqual(expected);
  });

  it.each([
    ['a running meeting without the other side', rec({ kind: 'meeting', endedAt: null }), true, true],
    ['a running meeting with the other side', meeting, true, false],
    ['a finished meeting of one track', rec({ kind: 'meeting' }), false, false],
    ['a running note', note, true, false],
  ])('the system audio hint: %s', (_, r, isRunning, shown) => expect(missesOtherSide(r, isRunning)).toBe(shown));

  it('an utterance takes the place of its track\'s interim text only', () => {
    const partials = { you: { startMs: 0, text: 'so far' }, others: { startMs: 400, text: 'hello' } };
    expect(withoutPartial(partials, 'others')).toEqual({ you: { startMs: 0, text: 'so far' } });
    expect(withoutPartial(partials, 'upload')).toBe(partials);
  });
});

describe('importing and speakers', () => {
  it.each([
    ['the first of several', ['/a.mp3', '/b.txt'], '/a.mp3'],
    ['any extension', ['/notes.txt'], '/notes.txt'],
    ['none', [], null],
    ['an empty path', [''], null],
    ['not a list', '/a.mp3', null],
    ['not a path', [3], null],
  ])('a drop imports %s', (_, paths, expected) => {
    expect(droppedFile(paths)).toBe(expected);
  });

  it('lists speakers only when a finished recording has more than one', () => {
    const one = { id: 1, name: 'Ben', voices: [{ utterances: ['others-0'] }] };
    const two = { id: 2, name: null, voices: [{ utterances: ['others-9'] }, { utterances: ['others-12'] }] };
    expect(footerSpeakers(rec({ speakers: [one, two] }), false)).toEqual([one, two]);
    expect(footerSpeakers(rec({ speakers: [one, two] }), true)).toEqual([]);
    expect(footerSpeakers(rec({ speakers: [one] }), false)).toEqual([]);
    expect(footerSpeakers(rec({}), false)).toEqual([]);
    expect([speakerCaption(one), speakerCaption(two), speakerCaption({ ...one, name: '' })]).toEqual(['Ben', 'Speaker 2', 'Speaker 1']);
    expect(separateTooltip(two)).toBe('Heard as 2 voices; give each its own speaker again');
  });
});
