// The built-in voice commands and how a stored list is completed with them. The engine page
// compiles the merged list; the settings section edits it.

import type { VoiceCommand } from './types';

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
