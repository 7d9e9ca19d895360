// A recording's transcript as a document to share: its text forms (plain text, Markdown,
// SubRip and WebVTT subtitles) and the name an exported file gets. Pure functions, no UI.

export interface TranscriptLine {
  speaker?: string; // only on recordings with more than one track
  startMs: number;
  endMs: number;
  text: string;
}

export interface TranscriptDocument {
  title: string;
  startedAt: number; // milliseconds since the Unix epoch
  durationMs: number | null; // null while the recording has not ended
  lines: TranscriptLine[]; // in start order
}

export type ExportFormat = 'txt' | 'md' | 'srt' | 'vtt';

export interface ExportFormatInfo {
  format: ExportFormat;
  label: string;
  description: string;
  extension: string;
}

// In menu order.
export const EXPORT_FORMATS: ExportFormatInfo[] = [
  { format: 'txt', label: 'Plain text', description: '.txt', extension: 'txt' },
  { format: 'md', label: 'Markdown', description: '.md, for notes apps and docs', extension: 'md' },
  { format: 'srt', label: 'SubRip subtitles', description: '.srt, with timestamps', extension: 'srt' },
  { format: 'vtt', label: 'WebVTT', description: '.vtt, with timestamps and speakers', extension: 'vtt' },
];

export function transcriptDocument(
  recording: { title: string; startedAt: number; endedAt?: number | null },
  lines: TranscriptLine[],
): TranscriptDocument {
  const ended = recording.endedAt ?? null;
  return {
    title: recording.title,
    startedAt: recording.startedAt,
    durationMs: ended === null ? null : ended - recording.startedAt,
    lines,
  };
}

const two = (n: number) => String(n).padStart(2, '0');

// Whole seconds: "0:05", "4:05", and from an hour on "1:02:03".
export function shortTime(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// "00:01:02,345" (SubRip, separator ",") or "00:01:02.345" (WebVTT, separator ".").
export function cueTime(ms: number, separator: ',' | '.'): string {
  const total = Math.max(0, Math.floor(ms));
  const h = Math.floor(total / 3_600_000);
  const m = Math.floor((total % 3_600_000) / 60_000);
  const s = Math.floor((total % 60_000) / 1000);
  return `${two(h)}:${two(m)}:${two(s)}${separator}${String(total % 1000).padStart(3, '0')}`;
}

// The start as the locale writes a medium date with a short time, and the duration when it
// is known and not zero.
export function dateLine(doc: TranscriptDocument, locale?: string | string[]): string {
  const when = new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(
    new Date(doc.startedAt),
  );
  return doc.durationMs ? `${when} · ${shortTime(doc.durationMs)}` : when;
}

// Consecutive lines of one speaker (or of none) become one line with the texts joined.
export function mergeLines(lines: TranscriptLine[]): TranscriptLine[] {
  const out: TranscriptLine[] = [];
  for (const line of lines) {
    const last = out[out.length - 1];
    if (last && last.speaker === line.speaker) {
      last.endMs = line.endMs;
      last.text = `${last.text} ${line.text}`;
    } else {
      out.push({ ...line });
    }
  }
  return out;
}

export function plainText(doc: TranscriptDocument): string {
  return mergeLines(doc.lines)
    .map((l) => (l.speaker !== undefined ? `${l.speaker}: ${l.text}` : l.text))
    .join('\n\n');
}

export function markdown(doc: TranscriptDocument, locale?: string | string[]): string {
  const body = mergeLines(doc.lines).map((l) =>
    l.speaker !== undefined ? `**${l.speaker}** (${shortTime(l.startMs)}): ${l.text}` : l.text,
  );
  return [`# ${doc.title}`, `_${dateLine(doc, locale)}_`, ...body].join('\n\n') + '\n';
}

// A cue's text stays on its one line: a line break would end the cue early (or, blank, the
// whole block), and "-->" on a line of its own reads as a timing line to players.
function cueText(text: string): string {
  let out = text.replace(/\r\n|[\r\n]/g, ' ');
  while (out.includes('-->')) out = out.replaceAll('-->', '->');
  return out;
}

export function subRip(doc: TranscriptDocument): string {
  return doc.lines
    .map((l, i) => {
      const text = l.speaker !== undefined ? `${cueText(l.speaker)}: ${cueText(l.text)}` : cueText(l.text);
      return `${i + 1}\n${cueTime(l.startMs, ',')} --> ${cueTime(l.endMs, ',')}\n${text}\n`;
    })
    .join('\n');
}

// Escaping also turns every "-->" into "--&gt;", so WebVTT cue text needs only its line
// breaks replaced.
const escapeVtt = (text: string) =>
  text.replace(/\r\n|[\r\n]/g, ' ').replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');

export function webVtt(doc: TranscriptDocument): string {
  const title = doc.title.replace(/-->|\r\n|[\r\n]/g, ' ');
  const blocks = doc.lines.map((l) => {
    const voice = l.speaker !== undefined ? `<v ${escapeVtt(l.speaker)}>` : '';
    return `${cueTime(l.startMs, '.')} --> ${cueTime(l.endMs, '.')}\n${voice}${escapeVtt(l.text)}\n`;
  });
  return `WEBVTT - ${title}\n\n${blocks.join('\n')}`;
}

export function formatTranscript(doc: TranscriptDocument, format: ExportFormat, locale?: string | string[]): string {
  switch (format) {
    case 'txt':
      return plainText(doc);
    case 'md':
      return markdown(doc, locale);
    case 'srt':
      return subRip(doc);
    case 'vtt':
      return webVtt(doc);
  }
}

// "Team sync 2026-03-04.srt": the title without characters that file systems refuse, and
// the local date of the start.
export function exportFileName(title: string, startedAt: number, extension: string): string {
  const name = title.replace(/[/\\:*?"<>|]/g, '-').trim() || 'Transcript';
  const d = new Date(startedAt);
  return `${name} ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}.${extension}`;
}
