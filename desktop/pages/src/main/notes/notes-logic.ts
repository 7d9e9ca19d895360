// The account's notes and the sending of a recording as the main window shows them: the
// records the core answers, their text forms, the note reader's safe HTML, and the send
// control's states.

import DOMPurify from 'dompurify';
import { marked } from 'marked';
import type { SentNote } from '../recordings/recordings-logic';

export const WEB_SITE = 'mivona.io';

export interface AccountNote {
  id: string;
  title: string;
  status: string; // "pending" and "processing": still being written; "error": failed
  style: string | null;
  createdAt: string;
  content: string; // Markdown
  transcript: string | null;
  audio: string | null;
  source: string | null;
  url: string;
}

export interface NotesPage {
  notes: AccountNote[];
  hasMore: boolean;
}

export interface NoteStyle {
  id: string;
  name: string;
  description: string | null;
}

export interface NoteOptions {
  styles: NoteStyle[];
  defaultStyle: string;
  defaultLanguage: string;
}

// The progress of one send, as the core reports it.
export type Sending =
  | { stage: 'preparing' | 'uploading' | 'processing' }
  | { stage: 'done'; note: SentNote }
  | { stage: 'unfinished'; note: SentNote; error: string }
  | { stage: 'failed'; error: string };

export const inProgress = (s: Sending | null | undefined) =>
  !!s && (s.stage === 'preparing' || s.stage === 'uploading' || s.stage === 'processing');

export const writing = (status: string) => status === 'pending' || status === 'processing';

// "" when unreadable; today the time; another day the short month and day, with the year
// only when it isn't this year.
export function noteDate(createdAt: string, now: Date = new Date()): string {
  if (!createdAt) return '';
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return '';
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) return d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  if (d.getFullYear() === now.getFullYear()) return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric', year: 'numeric' });
}

// "meeting_notes" → "Meeting notes"; "" without a style.
export function styleCaption(style: string | null | undefined): string {
  if (!style) return '';
  const spaced = style.replace(/[-_]/g, ' ');
  const [first = ''] = Array.from(spaced);
  return first.toUpperCase() + spaced.slice(first.length);
}

export function listTitle(note: AccountNote): string {
  if (writing(note.status)) return 'Writing notes…';
  return note.title || 'Untitled';
}

// The list's muted line and the reader's: date, style, and where the note was made.
export function noteMeta(note: AccountNote, reader: boolean, now: Date = new Date()): string {
  const fromHere = note.source === 'desktop' ? (reader ? 'Made from the desktop app' : 'from the desktop app') : '';
  return [noteDate(note.createdAt, now), styleCaption(note.style), fromHere].filter((p) => p !== '').join(' · ');
}

export function emptyNotesText(term: string): string {
  return term ? 'No notes match.' : 'Your Mivona notes will show up here.';
}

// The selected note: the chosen one while it is listed, else the first.
export function selectedNote(notes: AccountNote[], chosen: string | null): AccountNote | undefined {
  return notes.find((n) => n.id === chosen) ?? notes[0];
}

// A note's Markdown as HTML that is safe to insert: marked with its defaults, then DOMPurify
// with its defaults (no scripts, no event handlers, no javascript: links).
export function noteHtml(markdown: string): string {
  if (!markdown) return '';
  const html = marked.parse(markdown, { async: false }) as string;
  return DOMPurify.sanitize(html);
}

// What the list shows of a note: its Markdown as the words the reader shows, on one line. Only
// the start is read: the list shows two lines of it.
const PREVIEW_SOURCE_CHARS = 2000;

type Token = { type: string; text?: string; tokens?: Token[]; items?: Token[];
  header?: { tokens: Token[] }[]; rows?: { tokens: Token[] }[][] };

function words(tokens: Token[] | undefined): string[] {
  const out: string[] = [];
  for (const t of tokens ?? []) {
    // Markup and line breaks part words; what markup holds is never shown.
    if (t.type === 'html' || t.type === 'br') out.push(' ');
    else if (t.type === 'space' || t.type === 'hr') continue;
    else if (t.type === 'list') for (const item of t.items ?? []) out.push(...words(item.tokens));
    else if (t.type === 'table') {
      for (const cell of t.header ?? []) out.push(...words(cell.tokens));
      for (const row of t.rows ?? []) for (const cell of row) out.push(...words(cell.tokens));
    } else if (t.tokens && t.type !== 'code') out.push(words(t.tokens).join(''));
    else out.push(t.text ?? '');
  }
  return out;
}

export function notePreview(markdown: string | null | undefined): string {
  if (!markdown) return '';
  const tokens = marked.lexer(markdown.slice(0, PREVIEW_SOURCE_CHARS)) as unknown as Token[];
  return words(tokens).join(' ').replace(/\s+/g, ' ').trim();
}

// Where a click inside a note's body may lead: only an https link, opened by the system's
// browser; anything else goes nowhere.
export function openableLink(href: string | null | undefined): string | null {
  return href && href.startsWith('https://') ? href : null;
}

// The send control's text while a send runs.
export function stageText(s: Sending): string | null {
  switch (s.stage) {
    case 'preparing':
      return 'Preparing audio…';
    case 'uploading':
      return 'Uploading…';
    case 'processing':
      return 'Writing notes…';
    default:
      return null;
  }
}

// The note a recording links to: the one a send just made, else the one it keeps.
export function linkedNote(sending: Sending | null | undefined, stored: SentNote | undefined): SentNote | undefined {
  if (sending?.stage === 'done') return sending.note;
  return stored;
}

// The style chosen when the menu first opens.
export function preselectedStyle(options: NoteOptions): string {
  if (options.styles.some((s) => s.id === options.defaultStyle)) return options.defaultStyle;
  return options.styles[0]?.id ?? 'note';
}

// The list's search term follows the typed text this long after the last key.
export const SEARCH_DELAY_MS = 300;
// A note the service is still writing is asked for again this often.
export const REFETCH_MS = 5000;
