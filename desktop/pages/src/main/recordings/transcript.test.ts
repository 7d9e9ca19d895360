import { describe, expect, it } from 'vitest';
import {
  cueTime, dateLine, EXPORT_FORMATS, exportFileName, formatTranscript, markdown, mergeLines, plainText, shortTime,
  subRip, transcriptDocument, webVtt, type TranscriptDocument, type TranscriptLine,
} from './transcript';

// Local times, so that the dates in file names and date lines hold in any time zone.
const started = new Date(2026, 2, 4, 9, 30).getTime();

const meeting: TranscriptDocument = {
  title: 'Team sync',
  startedAt: started,
  durationMs: 754_000,
  lines: [
    { speaker: 'You', startMs: 0, endMs: 4_200, text: 'Morning all.' },
    { speaker: 'You', startMs: 5_000, endMs: 8_100, text: 'Shall we start?' },
    { speaker: 'Speaker 1', startMs: 9_000, endMs: 12_345, text: 'Yes, go ahead.' },
  ],
};

const note: TranscriptDocument = {
  title: 'Groceries',
  startedAt: started,
  durationMs: 9_000,
  lines: [
    { startMs: 0, endMs: 2_000, text: 'Milk,' },
    { startMs: 2_500, endMs: 4_000, text: 'eggs' },
    { startMs: 5_000, endMs: 9_000, text: 'and bread.' },
  ],
};

const medium = (ms: number) =>
  new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));

describe('the text forms of a two-track meeting', () => {
  it('plain text merges one speaker\'s lines into one paragraph', () => {
    expect(plainText(meeting)).toBe('You: Morning all. Shall we start?\n\nSpeaker 1: Yes, go ahead.');
  });

  it('Markdown has the title, the italic date line and bold speakers with their start', () => {
    expect(markdown(meeting, 'en-US')).toBe(
      `# Team sync\n\n_${medium(started)} · 12:34_\n\n` +
        '**You** (0:00): Morning all. Shall we start?\n\n**Speaker 1** (0:09): Yes, go ahead.\n',
    );
  });

  it('SubRip writes three numbered blocks, unmerged', () => {
    expect(subRip(meeting)).toBe(
      '1\n00:00:00,000 --> 00:00:04,200\nYou: Morning all.\n\n' +
        '2\n00:00:05,000 --> 00:00:08,100\nYou: Shall we start?\n\n' +
        '3\n00:00:09,000 --> 00:00:12,345\nSpeaker 1: Yes, go ahead.\n',
    );
  });

  it('WebVTT names each voice', () => {
    expect(webVtt(meeting)).toBe(
      'WEBVTT - Team sync\n\n' +
        '00:00:00.000 --> 00:00:04.200\n<v You>Morning all.\n\n' +
        '00:00:05.000 --> 00:00:08.100\n<v You>Shall we start?\n\n' +
        '00:00:09.000 --> 00:00:12.345\n<v Speaker 1>Yes, go ahead.\n',
    );
  });
});

describe('the text forms of a single-track note', () => {
  it.each([
    ['txt', 'Milk, eggs and bread.'],
    ['md', `# Groceries\n\n_${medium(started)} · 0:09_\n\nMilk, eggs and bread.\n`],
    ['srt', '1\n00:00:00,000 --> 00:00:02,000\nMilk,\n\n2\n00:00:02,500 --> 00:00:04,000\neggs\n\n3\n00:00:05,000 --> 00:00:09,000\nand bread.\n'],
    ['vtt', 'WEBVTT - Groceries\n\n00:00:00.000 --> 00:00:02.000\nMilk,\n\n00:00:02.500 --> 00:00:04.000\neggs\n\n00:00:05.000 --> 00:00:09.000\nand bread.\n'],
  ] as const)('%s', (format, expected) => {
    expect(formatTranscript(note, format, 'en-US')).toBe(expected);
  });
});

describe('escaping', () => {
  const doc: TranscriptDocument = {
    title: 'A <b> & C',
    startedAt: started,
    durationMs: 1000,
    lines: [{ speaker: 'Ann <host>', startMs: 0, endMs: 1000, text: 'x < y & y > z' }],
  };
  it.each([
    ['txt', 'Ann <host>: x < y & y > z'],
    ['srt', '1\n00:00:00,000 --> 00:00:01,000\nAnn <host>: x < y & y > z\n'],
    ['vtt', 'WEBVTT - A <b> & C\n\n00:00:00.000 --> 00:00:01.000\n<v Ann &lt;host&gt;>x &lt; y &amp; y &gt; z\n'],
  ] as const)('happens in WebVTT cue text only: %s', (format, expected) => {
    expect(formatTranscript(doc, format)).toBe(expected);
  });
  it('leaves Markdown as written', () => {
    expect(markdown(doc, 'en-US')).toContain('# A <b> & C\n');
    expect(markdown(doc, 'en-US')).toContain('**Ann <host>** (0:00): x < y & y > z\n');
  });
});

describe('line breaks and "-->" in cue texts', () => {
  const doc = (line: TranscriptLine, title = 'Call'): TranscriptDocument => ({
    title, startedAt: started, durationMs: 2000, lines: [line, { startMs: 1000, endMs: 2000, text: 'next' }],
  });
  it.each([
    ['a line feed in the text', { startMs: 0, endMs: 1000, text: 'one\ntwo' },
      '1\n00:00:00,000 --> 00:00:01,000\none two\n', '00:00:00.000 --> 00:00:01.000\none two\n'],
    ['an empty line in the text', { startMs: 0, endMs: 1000, text: 'one\r\n\r\ntwo' },
      '1\n00:00:00,000 --> 00:00:01,000\none  two\n', '00:00:00.000 --> 00:00:01.000\none  two\n'],
    ['a carriage return in the text', { startMs: 0, endMs: 1000, text: 'one\rtwo' },
      '1\n00:00:00,000 --> 00:00:01,000\none two\n', '00:00:00.000 --> 00:00:01.000\none two\n'],
    ['an arrow in the text', { startMs: 0, endMs: 1000, text: 'a --> b ---> c' },
      '1\n00:00:00,000 --> 00:00:01,000\na -> b -> c\n', '00:00:00.000 --> 00:00:01.000\na --&gt; b ---&gt; c\n'],
    ['a line break and an arrow in the speaker', { speaker: 'Ann\n-->', startMs: 0, endMs: 1000, text: 'hi' },
      '1\n00:00:00,000 --> 00:00:01,000\nAnn ->: hi\n', '00:00:00.000 --> 00:00:01.000\n<v Ann --&gt;>hi\n'],
  ] as const)('%s stays inside its cue', (_name, line, srtBlock, vttBlock) => {
    const d = doc({ ...line });
    const srt = subRip(d);
    expect(srt.startsWith(srtBlock)).toBe(true);
    expect(srt.endsWith('\n2\n00:00:01,000 --> 00:00:02,000\nnext\n')).toBe(true);
    // Exactly one timing line per cue, and no cue text runs onto a second line.
    expect(srt.split('\n').filter((l) => l.includes('-->'))).toHaveLength(2);
    expect(srt.split('\n\n')).toHaveLength(2);
    const vtt = webVtt(d);
    expect(vtt).toContain(`\n\n${vttBlock}\n`);
    expect(vtt.split('\n').filter((l) => l.includes('-->'))).toHaveLength(2);
    expect(vtt.split('\n\n')).toHaveLength(3);
  });
  it('the WebVTT title keeps to its line without arrows', () => {
    expect(webVtt(doc({ startMs: 0, endMs: 1000, text: 'hi' }, 'Plan -->\r\nDone\nnow')).split('\n')[0]).toBe(
      'WEBVTT - Plan   Done now',
    );
  });
});

describe('time forms', () => {
  it.each([
    [0, '0:00', '00:00:00,000'],
    [5_999, '0:05', '00:00:05,999'],
    [62_345, '1:02', '00:01:02,345'],
    [599_000, '9:59', '00:09:59,000'],
    [3_723_004, '1:02:03', '01:02:03,004'],
    [100 * 3_600_000 + 1, '100:00:00', '100:00:00,001'],
    [1500.7, '0:01', '00:00:01,500'],
  ])('%d ms', (ms, short, cue) => {
    expect(shortTime(ms)).toBe(short);
    expect(cueTime(ms, ',')).toBe(cue);
    expect(cueTime(ms, '.')).toBe(cue.replace(',', '.'));
  });
});

describe('the date line', () => {
  it.each([
    ['a finished recording', 754_000, `${medium(started)} · 12:34`],
    ['a recording still running', null, medium(started)],
    ['a recording of no length', 0, medium(started)],
  ])('%s', (_name, durationMs, expected) => {
    expect(dateLine({ ...meeting, durationMs }, 'en-US')).toBe(expected);
  });
  it('a running recording has no duration in Markdown', () => {
    const running = transcriptDocument({ title: 'Standup', startedAt: started, endedAt: null }, meeting.lines);
    expect(running.durationMs).toBeNull();
    expect(markdown(running, 'en-US').split('\n')[2]).toBe(`_${medium(started)}_`);
  });
  it('a finished one lasts from its start to its end', () => {
    expect(transcriptDocument({ title: 'x', startedAt: started, endedAt: started + 65_000 }, []).durationMs).toBe(65_000);
  });
});

describe('export file names', () => {
  it.each([
    ['Team sync', 'srt', 'Team sync 2026-03-04.srt'],
    ['Q3/Q4 plan: draft', 'md', 'Q3-Q4 plan- draft 2026-03-04.md'],
    ['a\\b*c?d"e<f>g|h', 'txt', 'a-b-c-d-e-f-g-h 2026-03-04.txt'],
    ['  spaced  ', 'vtt', 'spaced 2026-03-04.vtt'],
    ['', 'srt', 'Transcript 2026-03-04.srt'],
    ['   ', 'txt', 'Transcript 2026-03-04.txt'],
    [':', 'txt', '- 2026-03-04.txt'],
  ])('%j', (title, extension, expected) => {
    expect(exportFileName(title, started, extension)).toBe(expected);
  });
  it('use the local date of the start', () => {
    expect(exportFileName('x', new Date(2026, 11, 31, 23, 59).getTime(), 'txt')).toBe('x 2026-12-31.txt');
    expect(exportFileName('x', new Date(2027, 0, 1, 0, 0).getTime(), 'txt')).toBe('x 2027-01-01.txt');
  });
});

describe('merging', () => {
  it('keeps the first start and takes the last end', () => {
    expect(mergeLines(meeting.lines)).toEqual([
      { speaker: 'You', startMs: 0, endMs: 8_100, text: 'Morning all. Shall we start?' },
      { speaker: 'Speaker 1', startMs: 9_000, endMs: 12_345, text: 'Yes, go ahead.' },
    ]);
    expect(meeting.lines[0].text).toBe('Morning all.');
  });
  it('starts a new paragraph whenever the speaker changes back', () => {
    const lines = [
      { speaker: 'A', startMs: 0, endMs: 1, text: '1' },
      { speaker: 'B', startMs: 1, endMs: 2, text: '2' },
      { speaker: 'A', startMs: 2, endMs: 3, text: '3' },
    ];
    expect(plainText({ ...meeting, lines })).toBe('A: 1\n\nB: 2\n\nA: 3');
  });
  it('gives an empty transcript empty forms', () => {
    const empty = { ...meeting, lines: [] };
    expect(plainText(empty)).toBe('');
    expect(subRip(empty)).toBe('');
    expect(webVtt(empty)).toBe('WEBVTT - Team sync\n\n');
  });
});

it('lists the four formats in menu order', () => {
  expect(EXPORT_FORMATS.map((f) => [f.format, f.label, f.description, f.extension])).toEqual([
    ['txt', 'Plain text', '.txt', 'txt'],
    ['md', 'Markdown', '.md, for notes apps and docs', 'md'],
    ['srt', 'SubRip subtitles', '.srt, with timestamps', 'srt'],
    ['vtt', 'WebVTT', '.vtt, with timestamps and speakers', 'vtt'],
  ]);
});
