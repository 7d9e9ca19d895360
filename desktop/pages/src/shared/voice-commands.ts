// The built-in voice commands and how a stored list is completed with them. The engine page
// compiles the merged list into one text function; the settings section edits it.

import { escapeRegExp } from './regex';
import type { ListStyle, VoiceCommand } from './types';

export type CommandCategory = 'scratch' | 'list' | 'submit' | 'punctuation' | 'break' | 'text';

export const BUILTIN_VOICE_COMMANDS: readonly VoiceCommand[] = [
  { id: 'new-line', say: 'new line', enabled: true, does: 'insert', text: '\n' },
  { id: 'new-paragraph', say: 'new paragraph', enabled: true, does: 'insert', text: '\n\n' },
  { id: 'period', say: 'period', enabled: true, does: 'insert', text: '.' },
  { id: 'full-stop', say: 'full stop', enabled: true, does: 'insert', text: '.' },
  { id: 'comma', say: 'comma', enabled: true, does: 'insert', text: ',' },
  { id: 'question-mark', say: 'question mark', enabled: true, does: 'insert', text: '?' },
  { id: 'exclamation-point', say: 'exclamation point', enabled: true, does: 'insert', text: '!' },
  { id: 'exclamation-mark', say: 'exclamation mark', enabled: true, does: 'insert', text: '!' },
  { id: 'colon', say: 'colon', enabled: true, does: 'insert', text: ':' },
  { id: 'semicolon', say: 'semicolon', enabled: true, does: 'insert', text: ';' },
  { id: 'scratch-that', say: 'scratch that', enabled: true, does: 'scratchThat' },
  { id: 'bullet-point', say: 'bullet point', enabled: true, does: 'listItem', style: 'bullet' },
  { id: 'new-bullet', say: 'new bullet', enabled: true, does: 'listItem', style: 'bullet' },
  { id: 'numbered-item', say: 'numbered item', enabled: true, does: 'listItem', style: 'numbered' },
  { id: 'next-item', say: 'next item', enabled: true, does: 'listItem', style: 'numbered' },
  { id: 'press-enter', say: 'press enter', enabled: true, does: 'submit' },
];

// No list gives the built-ins. Otherwise every given command keeps its id, a command
// without one takes the id of the built-in with the same phrase and action, and the
// built-ins whose ids the list doesn't carry follow the given commands.
export function mergeVoiceCommands(given: readonly VoiceCommand[] | null | undefined): VoiceCommand[] {
  const builtins = BUILTIN_VOICE_COMMANDS.map((c) => ({ ...c }));
  if (!given) return builtins;
  const merged = given.map((c) => {
    if (c.id != null) return { ...c };
    const twin = BUILTIN_VOICE_COMMANDS.find((b) => b.say === c.say && b.does === c.does);
    const { id: _none, ...rest } = c;
    void _none;
    // Keeps the key order of the stored form: id first.
    return (twin ? { id: twin.id, ...rest } : rest) as VoiceCommand;
  });
  const ids = new Set(merged.map((c) => c.id).filter((id) => id != null));
  return [...merged, ...builtins.filter((b) => !ids.has(b.id!))];
}

export function commandCategory(c: VoiceCommand): CommandCategory {
  switch (c.does) {
    case 'scratchThat':
      return 'scratch';
    case 'listItem':
      return 'list';
    case 'submit':
      return 'submit';
    case 'insert':
      if (/^[.,;:!?…]+$/u.test(c.text)) return 'punctuation';
      if (/^\s+$/u.test(c.text)) return 'break';
      return 'text';
  }
}

// What a command did, in words, for the debug log.
export function commandAction(c: VoiceCommand): string {
  switch (c.does) {
    case 'scratchThat':
      return 'scratch that';
    case 'listItem':
      return c.style === 'numbered' ? 'numbered item' : 'bullet point';
    case 'submit':
      return 'press enter';
    case 'insert':
      if (commandCategory(c) === 'break') return c.text === '\n' ? 'new line' : 'new paragraph';
      return `insert ${c.text}`;
  }
}

export interface KeywordHeard {
  phrase: string;
  action: string;
}

const PUNCT = ',.;:!?…';
const SENTENCE_END = /[.!?…]$/u;

// Compiles the commands into one text function. The phrases come from the user's settings, so
// every one is escaped before it becomes part of the pattern.
export function compileVoiceCommands(
  list: readonly VoiceCommand[],
  onKeyword?: (heard: KeywordHeard) => void,
): (text: string) => string {
  const active = list
    .filter((c) => c.enabled && c.say.trim() !== '')
    .map((c) => ({ c, words: c.say.trim().toLowerCase().split(/\s+/u), length: c.say.trim().length }))
    .sort((a, b) => b.words.length - a.words.length || b.length - a.length);
  if (active.length === 0) return (t) => t;

  const byPhrase = new Map<string, VoiceCommand>();
  for (const a of active) byPhrase.set(a.words.join(' '), a.c);
  const alternatives = active.map((a) => a.words.map(escapeRegExp).join('[\\s-]+'));
  const pattern = new RegExp(
    `(?<![\\p{L}\\p{N}'’])(${alternatives.join('|')})(?![\\p{L}\\p{N}'’])([${PUNCT}]*)`,
    'giu',
  );

  return (text) => apply(text, pattern, byPhrase, onKeyword);
}

function apply(
  text: string,
  pattern: RegExp,
  byPhrase: Map<string, VoiceCommand>,
  onKeyword?: (heard: KeywordHeard) => void,
): string {
  let out = '';
  let capitalise = false;
  let protectedLength = 0;
  let pos = 0;

  const append = (piece: string) => {
    if (capitalise && /\S/u.test(piece)) {
      const i = piece.search(/\S/u);
      piece = piece.slice(0, i) + piece[i].toUpperCase() + piece.slice(i + 1);
      capitalise = false;
    }
    out += piece;
  };
  // Only text written after the last applied command may be trimmed.
  const trimEnd = (chars: RegExp) => {
    const head = out.slice(0, protectedLength);
    out = head + out.slice(protectedLength).replace(chars, '');
  };

  for (const m of text.matchAll(pattern)) {
    const at = m.index;
    if (at < pos) continue;
    const phrase = m[1];
    const punct = m[2];
    const command = byPhrase.get(phrase.toLowerCase().replace(/[\s-]+/gu, ' '));
    if (!command) continue;
    const category = commandCategory(command);
    const gap = text.slice(pos, at);
    const after = text.slice(at + m[0].length);
    const before = out + gap;
    const boundary = /^\s*$/u.test(before) || /[.,;:!?…\n]\s*$/u.test(before) || punct !== '' || /^\s*$/u.test(after);
    if ((category !== 'text' && !boundary) || (category === 'submit' && !/^\s*$/u.test(after))) continue;

    append(gap);
    pos = at + m[0].length;
    onKeyword?.({ phrase, action: commandAction(command) });

    switch (category) {
      case 'text':
        append((command as { text: string }).text + punct);
        break;
      case 'punctuation': {
        const t = (command as { text: string }).text;
        trimEnd(/[\s,.;:!?…]+$/u);
        out += t;
        capitalise = SENTENCE_END.test(t);
        break;
      }
      case 'break':
        trimEnd(/[\s,;:]+$/u);
        out += (command as { text: string }).text;
        capitalise = true;
        break;
      case 'submit':
        trimEnd(/[\s,;:]+$/u);
        out += '\r';
        break;
      case 'list': {
        trimEnd(/[\s,;]+$/u);
        if (out !== '' && !out.endsWith('\n')) out += '\n';
        out += (command as { style: ListStyle }).style === 'numbered' ? `${nextNumber(out)}. ` : '- ';
        capitalise = true;
        break;
      }
      case 'scratch': {
        out = out.replace(/[\s,.;:!?…]+$/u, '');
        const cut = Math.max(...[...',;:.!?…\n'].map((ch) => out.lastIndexOf(ch)));
        out = cut < 0 ? '' : out.slice(0, cut + 1);
        capitalise = out === '' || /[.!?…\n]$/u.test(out);
        break;
      }
    }
    if (category !== 'text') protectedLength = out.length;
    if (category !== 'text' && category !== 'punctuation') {
      const skipped = /^\s*/u.exec(text.slice(pos))![0].length;
      pos += skipped;
      if (category === 'scratch' && out !== '' && !out.endsWith('\n') && pos < text.length) out += ' ';
    }
  }
  append(text.slice(pos));
  return out
    .split('\n')
    .map((line) => (/^(?:- |\d+\. )/u.test(line) && /[^.…]\.$/u.test(line) ? line.slice(0, -1) : line))
    .join('\n');
}

// The number of a new numbered line: one more than the nearest numbered line above it, unless
// a blank line comes first.
function nextNumber(out: string): number {
  const lines = out.split('\n');
  lines.pop(); // the new line itself
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i].trim() === '') return 1;
    const m = /^(\d+)\. /u.exec(lines[i]);
    if (m) return Number(m[1]) + 1;
  }
  return 1;
}
