// What the Recordings section shows of the core's records: the filters, the meta line of a
// recording, durations, the source line and the transcript's speaker names. Pure functions.

import { entryTime } from '../common/format';
import { transcriptDocument, type TranscriptDocument } from './transcript';

export type RecordingKind = 'meeting' | 'note' | 'dictation' | 'upload';

export interface Track {
  id: string;
  label: string;
  source: 'microphone' | 'systemAudio' | 'upload';
}

export interface Source {
  platform: string;
  device: string;
  model: string;
  appVersion: string;
  timeZone: string;
  meetingBundle?: string;
  file?: string;
  transcription: { by: string; model: string };
}

export interface SentNote {
  id: string;
  url: string;
  style: string;
  sentAt: number;
}

export interface Speaker {
  id: number;
  name?: string | null;
  voices: { utterances: string[] }[];
}

export interface RecordingInfo {
  id: string;
  kind: RecordingKind | null;
  title: string;
  app: string | null;
  window?: string | null;
  during: string | null;
  startedAt: number;
  endedAt: number | null;
  tracks: Track[];
  output: string | null;
  note?: SentNote;
  source?: Source;
  speakers?: Speaker[];
  // Set when the recording's details file couldn't be read: why. The core lists such a
  // recording under its id (its start time) with nothing else known; its files are all kept.
  unreadable?: string;
}

export interface RecordingStatus {
  active: RecordingInfo[];
  transcribing: Record<string, number | null>;
}

export interface Utterance {
  id: string;
  speaker: string;
  startMs: number;
  endMs: number;
  text: string;
  fingerprint?: { model: string };
}

export type Filter = 'all' | RecordingKind;

export const FILTERS: { id: Filter; caption: string }[] = [
  { id: 'all', caption: 'All' },
  { id: 'meeting', caption: 'Meetings' },
  { id: 'note', caption: 'Notes' },
  { id: 'dictation', caption: 'Dictations' },
  { id: 'upload', caption: 'Uploads' },
];

// Whole seconds: "4:05" below an hour, "1:02:03" from an hour on.
export function duration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const isActive = (status: RecordingStatus | undefined, id: string) =>
  !!status?.active.some((r) => r.id === id);

// The title shown for a recording; one whose details can't be read has none of its own.
export const titleOf = (rec: RecordingInfo) => (rec.unreadable !== undefined ? UNREADABLE_TITLE : rec.title);
export const UNREADABLE_TITLE = "Recording that can't be read";

// What the detail view says of a recording whose details can't be read.
export const unreadableText = (rec: RecordingInfo) =>
  `Mivona can't read this recording's details (${rec.unreadable}). Nothing of it was deleted: ` +
  'its audio and transcript are still in its folder.';

// The titles of the recordings that others were made during, by id: null for one whose
// details can't be read. The list's window carries them; the rows at hand add their own.
export type Titles = Record<string, string | null>;

export function titlesOf(list: RecordingInfo[], known: Titles = {}): Titles {
  const titles = { ...known };
  for (const r of list) titles[r.id] = r.unreadable !== undefined ? null : r.title;
  return titles;
}

export function metaLine(rec: RecordingInfo, titles: Titles, status: RecordingStatus | undefined, now?: Date): string {
  const parts: string[] = [entryTime(rec.startedAt, now)];
  if (rec.unreadable !== undefined) return [...parts, "details can't be read"].join(' · ');
  if (rec.kind === 'dictation' && rec.app) parts.push(`in ${rec.app}`);
  if (rec.during) {
    const title = titles[rec.during];
    parts.push(`during ${title === undefined ? 'a meeting' : title ?? UNREADABLE_TITLE}`);
  }
  const progress = status?.transcribing[rec.id];
  // An imported file is transcribed from its audio, the first time as every other.
  const doing = rec.kind === 'upload' ? 'transcribing the file' : 'transcribing again';
  if (progress !== undefined) parts.push(`${doing}, ${Math.round((progress ?? 0) * 100)}%`);
  else if (rec.endedAt != null) parts.push(duration(rec.endedAt - rec.startedAt));
  else if (isActive(status, rec.id)) parts.push('recording');
  else parts.push('interrupted');
  return parts.filter(Boolean).join(' · ');
}

// The item shown as selected: the chosen id when it is among the records at hand (the rows
// loaded, the running ones, the last one clicked), else the first of the filtered list.
export function selectedOf(known: RecordingInfo[], shown: RecordingInfo[], chosen: string | null): RecordingInfo | undefined {
  return (chosen ? known.find((r) => r.id === chosen) : undefined) ?? shown[0];
}

// `stored`: how many recordings the store holds, of every kind.
export const emptyListText = (stored: number) =>
  stored > 0 ? 'Nothing here yet.' : 'Your transcripts will show up here.';

// The list is read a window at a time, newest first: the first rows when the section opens,
// more as the user scrolls to its end.
export const WINDOW_ROWS = 50;

// A window of the list as `get_recordings` answers it.
export interface ListWindow {
  rows: RecordingInfo[];
  total: number; // the recordings of the filter's kind
  stored: number; // the recordings of every kind
  during: Titles;
}

// The arguments that ask `get_recordings` for a window rather than the whole list.
export interface WindowArgs {
  window: { kind: RecordingKind | null; offset: number; limit: number };
}

export const windowArgs = (filter: Filter, offset: number, limit: number): WindowArgs =>
  ({ window: { kind: filter === 'all' ? null : filter, offset, limit } });

// The payload of `recordings-changed`: one recording's new row (null once it's no longer
// listed); a null payload asks for the whole list again.
export interface RecordingChange {
  id: string;
  recording: RecordingInfo | null;
}

// The rows after one recording changed: its row replaced, put in its place by start (newest
// first) when it is new and of the filter's kind, or taken out. `added` is the change in the
// filter's count. A row older than every one loaded, while more are stored, is left for
// scrolling to bring; `keep` bounds the rows held, so a stream of new recordings doesn't grow
// the list past what the user has scrolled to.
export function withRow(rows: RecordingInfo[], change: RecordingChange, filter: Filter, total: number, keep: number):
  { rows: RecordingInfo[]; added: number } {
  const had = rows.some((r) => r.id === change.id);
  const rest = had ? rows.filter((r) => r.id !== change.id) : rows;
  const rec = change.recording;
  if (rec === null || (filter !== 'all' && rec.kind !== filter)) return { rows: rest, added: had ? -1 : 0 };
  const at = rest.findIndex((r) => r.startedAt < rec.startedAt);
  if (at < 0 && !had && rest.length < total) return { rows, added: 1 };
  const next = at < 0 ? [...rest, rec] : [...rest.slice(0, at), rec, ...rest.slice(at)];
  return { rows: next.length > Math.max(keep, rest.length) ? next.slice(0, Math.max(keep, rest.length)) : next, added: had ? 0 : 1 };
}

// More rows from the core after the ones loaded; a row already held (one that arrived as a
// change meanwhile) isn't held twice.
export const appended = (rows: RecordingInfo[], more: RecordingInfo[]) => {
  const held = new Set(rows.map((r) => r.id));
  return [...rows, ...more.filter((r) => !held.has(r.id))];
};

// The ids the status names (running or transcribed again): the list is read again when they
// change, since starting and stopping write a recording's row.
export const statusIds = (s: RecordingStatus | undefined) =>
  s ? [...s.active.map((r) => r.id), ...Object.keys(s.transcribing)].sort().join('\n') : null;

const modelName = (model: string) => (model.startsWith('parakeet') ? 'Parakeet v3' : model);

export function sourceLine(rec: RecordingInfo): string | null {
  const s = rec.source;
  if (!s) return null;
  const parts = [s.device ? `Recorded on ${s.device}` : 'Recorded on this computer'];
  if (rec.kind === 'meeting' && rec.app) parts.push(`from ${rec.app}`);
  if (rec.kind === 'dictation' && rec.app) parts.push(`into ${rec.app}`);
  if (s.file) parts.push(`from ${s.file}`);
  const model = modelName(s.transcription.model);
  parts.push(s.transcription.by === 'device' ? `transcribed on device with ${model}` : `transcribed by ${model}`);
  parts.push(s.timeZone);
  return parts.filter(Boolean).join(' · ');
}

export const sourceTooltip = (s: Source) =>
  [s.platform, s.model, `Mivona ${s.appVersion}`].filter(Boolean).join(' · ');

// Adds an utterance that arrived live, or replaces the one with its id; sorted by start.
export function withUtterance(list: Utterance[], u: Utterance): Utterance[] {
  const rest = list.filter((x) => x.id !== u.id);
  rest.push(u);
  return rest.sort((a, b) => a.startMs - b.startMs);
}

// The name shown for an utterance: the stored speaker's name; "Speaker N" when its track has
// more than one speaker or live voice; else the track's label.
export function speakerNames(rec: RecordingInfo, utterances: Utterance[], voices: Record<string, number>): string[] {
  const speakerOf = (u: Utterance) => rec.speakers?.find((s) => s.voices.some((v) => v.utterances.includes(u.id)));
  const numberOf = (u: Utterance) => speakerOf(u)?.id ?? voices[u.id];
  const perTrack = new Map<string, Set<number>>();
  for (const u of utterances) {
    const n = numberOf(u);
    if (n === undefined) continue;
    if (!perTrack.has(u.speaker)) perTrack.set(u.speaker, new Set());
    perTrack.get(u.speaker)!.add(n);
  }
  return utterances.map((u) => {
    const named = speakerOf(u)?.name;
    if (named) return named;
    const n = numberOf(u);
    if (n !== undefined && (perTrack.get(u.speaker)?.size ?? 0) > 1) return `Speaker ${n}`;
    return rec.tracks.find((t) => t.id === u.speaker)?.label ?? u.speaker;
  });
}

// The transcript as plain text, one utterance after another.
export const plainText = (utterances: Utterance[]) =>
  utterances.map((u) => u.text.trim()).filter(Boolean).join(' ');

// The transcript as the share menu hands it on: speaker names only where the view shows them
// (more than one track), under the same names the view uses.
export function shareDocument(rec: RecordingInfo, utterances: Utterance[], names: string[]): TranscriptDocument {
  const multiTrack = rec.tracks.length > 1;
  return transcriptDocument({ ...rec, title: titleOf(rec) }, utterances.map((u, i) => ({
    ...(multiTrack ? { speaker: names[i] } : {}),
    startMs: u.startMs,
    endMs: u.endMs,
    text: u.text,
  })));
}

// A finished meeting that has only the user's own track: the others were never heard.
export const onlyOwnSide = (rec: RecordingInfo, live: boolean) =>
  rec.kind === 'meeting' && !live && rec.endedAt != null && rec.tracks.length === 1;

// The running recording of a kind, if any.
export const runningOf = (status: RecordingStatus | undefined, kind: RecordingKind) =>
  status?.active.find((r) => r.kind === kind);

export interface StartAction {
  kind: 'note' | 'meeting';
  caption: string;
  primary: boolean;
}

// The start buttons: a note unless one runs ("Take a note" while a meeting runs), a meeting
// unless one runs.
export function startActions(status: RecordingStatus | undefined): StartAction[] {
  const actions: StartAction[] = [];
  if (!runningOf(status, 'note')) {
    actions.push({ kind: 'note', caption: runningOf(status, 'meeting') ? 'Take a note' : 'New voice note', primary: true });
  }
  if (!runningOf(status, 'meeting')) actions.push({ kind: 'meeting', caption: 'Record meeting', primary: false });
  return actions;
}

// The interim text of each track of a live recording, until its utterance arrives.
export type Partials = Record<string, { startMs: number; text: string }>;

export function withoutPartial(partials: Partials, track: string): Partials {
  if (!(track in partials)) return partials;
  const rest = { ...partials };
  delete rest[track];
  return rest;
}

// A meeting recording whose other participants' track couldn't be started: the tap needs the
// system's sound server to hand over what this computer plays.
export const SYSTEM_AUDIO_HINT =
  "Only your side is being recorded. To include everyone else, make sure this computer's sound server " +
  '(PulseAudio or PipeWire) is running and plays through an output device, then start a new recording.';

export const missesOtherSide = (rec: RecordingInfo, running: boolean) =>
  running && rec.kind === 'meeting' && !rec.tracks.some((t) => t.source === 'systemAudio');

// The open dialog's one filter for the Upload button.
export const MEDIA_FILTER = {
  name: 'Audio or video',
  extensions: ['mp3', 'm4a', 'wav', 'aac', 'flac', 'ogg', 'mp4', 'mov', 'm4v', 'avi', 'mkv'],
};

// The file a drop imports: the first path dropped, whatever its extension (the core refuses
// what it can't decode).
export const droppedFile = (paths: unknown): string | null =>
  Array.isArray(paths) && typeof paths[0] === 'string' && paths[0] !== '' ? paths[0] : null;

// The speakers the footer lists: more than one stored speaker of a recording that isn't live.
export const footerSpeakers = (rec: RecordingInfo, live: boolean): Speaker[] =>
  !live && (rec.speakers?.length ?? 0) > 1 ? (rec.speakers as Speaker[]) : [];

export const speakerCaption = (s: Speaker) => s.name || `Speaker ${s.id}`;

export const separateTooltip = (s: Speaker) =>
  `Heard as ${s.voices.length} voices; give each its own speaker again`;
