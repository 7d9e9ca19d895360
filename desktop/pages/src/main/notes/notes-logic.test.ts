// A note's HTML is checked in a real browser (tests/browser/notes.test.mjs), where DOMPurify runs.
import { describe, expect, it } from 'vitest';
import {
  emptyNotesText, linkedNote, listTitle, noteDate, noteMeta, notePreview, openableLink, preselectedStyle, selectedNote,
  stageText, styleCaption, type AccountNote, type NoteOptions,
} from './notes-logic';

const note = (over: Partial<AccountNote> = {}): AccountNote => ({
  id: 'n1', title: 'Plan', status: 'done', style: 'meeting_notes', createdAt: '', content: '', transcript: null,
  audio: null, source: null, url: 'https://mivona.io/app/notes/n1', ...over,
});

describe('links from a note', () => {
  it.each([
    ['https://mivona.io/x', 'https://mivona.io/x'],
    ['http://example.com', null],
    ['HTTPS://upper.example', null],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['mailto:a@b.c', null],
    ['/relative', null],
    [null, null],
  ])('%s opens %s', (href, opened) => {
    expect(openableLink(href)).toBe(opened);
  });
});

describe('text forms', () => {
  const now = new Date(2026, 4, 20, 15, 0);
  it('dates: unreadable, today, this year, another year', () => {
    expect(noteDate('', now)).toBe('');
    expect(noteDate('not a date', now)).toBe('');
    expect(noteDate(new Date(2026, 4, 20, 9, 5).toISOString(), now)).toBe(
      new Date(2026, 4, 20, 9, 5).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' }));
    expect(noteDate(new Date(2026, 0, 3).toISOString(), now)).toBe(
      new Date(2026, 0, 3).toLocaleDateString([], { month: 'short', day: 'numeric' }));
    expect(noteDate(new Date(2024, 0, 3).toISOString(), now)).toContain('2024');
  });

  it.each([
    ['meeting_notes', 'Meeting notes'],
    ['action-items', 'Action items'],
    ['summary', 'Summary'],
    ['', ''],
    [null, ''],
  ])('style %s reads %s', (style, caption) => {
    expect(styleCaption(style)).toBe(caption);
  });

  it('titles and the muted line', () => {
    expect(listTitle(note({ status: 'pending', title: 'x' }))).toBe('Writing notes…');
    expect(listTitle(note({ status: 'processing' }))).toBe('Writing notes…');
    expect(listTitle(note({ title: '' }))).toBe('Untitled');
    expect(listTitle(note({ status: 'error' }))).toBe('Plan');
    expect(noteMeta(note({ source: 'desktop' }), false, now)).toBe('Meeting notes · from the desktop app');
    expect(noteMeta(note({ source: 'desktop' }), true, now)).toBe('Meeting notes · Made from the desktop app');
    expect(noteMeta(note({ style: null, source: 'web' }), false, now)).toBe('');
  });

  it('the empty list says why', () => {
    expect(emptyNotesText('standup')).toBe('No notes match.');
    expect(emptyNotesText('')).toBe('Your Mivona notes will show up here.');
  });

  it('the selected note is the chosen one while listed, else the first', () => {
    const list = [note({ id: 'a' }), note({ id: 'b' })];
    expect(selectedNote(list, 'b')?.id).toBe('b');
    expect(selectedNote(list, 'gone')?.id).toBe('a');
    expect(selectedNote([], 'a')).toBeUndefined();
  });
});

describe('the send control', () => {
  const sent = { id: 'n9', url: 'https://mivona.io/app/notes/n9', style: 'note', sentAt: 1 };
  const stored = { id: 'n1', url: 'https://mivona.io/app/notes/n1', style: 'note', sentAt: 0 };

  it('shows each running stage in words', () => {
    expect(stageText({ stage: 'preparing' })).toBe('Preparing audio…');
    expect(stageText({ stage: 'uploading' })).toBe('Uploading…');
    expect(stageText({ stage: 'processing' })).toBe('Writing notes…');
    expect(stageText({ stage: 'failed', error: 'x' })).toBeNull();
  });

  it('links the note a send made, else the one the recording keeps', () => {
    expect(linkedNote({ stage: 'done', note: sent }, stored)).toBe(sent);
    expect(linkedNote({ stage: 'failed', error: 'x' }, stored)).toBe(stored);
    expect(linkedNote({ stage: 'unfinished', note: sent, error: 'not yet' }, undefined)).toBeUndefined();
    expect(linkedNote(null, undefined)).toBeUndefined();
  });

  it.each([
    ['the default when offered', ['summary', 'meeting'], 'meeting', 'meeting'],
    ['the first style when the default is not offered', ['summary', 'meeting'], 'gone', 'summary'],
    ['note without any style', [], 'meeting', 'note'],
  ])('preselects %s', (_name, ids, defaultStyle, chosen) => {
    const options: NoteOptions = {
      styles: ids.map((id) => ({ id, name: id, description: null })), defaultStyle, defaultLanguage: 'auto',
    };
    expect(preselectedStyle(options)).toBe(chosen);
  });
});

describe('a note in the list', () => {
  it.each([
    ['headings and emphasis', '## Summary\n\nAgreed on **three** points and _one_ date.', 'Summary Agreed on three points and one date.'],
    ['lists and links', '- Send the [draft](https://example.com)\n- Book `room 4`\n\n1. First', 'Send the draft Book room 4 First'],
    ['markup and rules left out', 'Before<br>after\n\n---\n\n<script>x()</script>\n\n> quoted', 'Before after quoted'],
    ['a table', '| Who | What |\n|---|---|\n| Ann | slides |', 'Who What Ann slides'],
    ['nothing', '', ''],
  ])('shows the words of its Markdown: %s', (_name, markdown, shown) => {
    expect(notePreview(markdown)).toBe(shown);
  });

  it('reads only the start of a long note', () => {
    expect(notePreview('word '.repeat(100_000)).length).toBeLessThan(2100);
  });
});
