// The rules of the settings section's automatic saving, kept apart from the components.

import type { Settings } from '../../shared/types';

export const TYPING_SAVE_DELAY_MS = 600;
export const SAVED_NOTE_MS = 1500;

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// When the edited copy should be saved: null when it equals the saved settings, after a
// pause while typed text (custom words, voice commands) differs, otherwise at once.
export function saveDelay(edited: Settings, saved: Settings): number | null {
  if (same(edited, saved)) return null;
  if (!same(edited.customWords, saved.customWords) || !same(edited.voiceCommands, saved.voiceCommands)) {
    return TYPING_SAVE_DELAY_MS;
  }
  return 0;
}

// After a refused save the controls show what is still in force for the two settings the core
// may refuse (a shortcut it cannot register, a login item it cannot change); every other edit
// stays and is saved with the next change.
export function afterFailedSave(edited: Settings, saved: Settings): Settings {
  let next = edited;
  if (edited.shortcut !== saved.shortcut) next = { ...next, shortcut: saved.shortcut };
  if (edited.launchAtLogin !== saved.launchAtLogin) next = { ...next, launchAtLogin: saved.launchAtLogin };
  return next;
}

// Learning added custom words: the saved settings take them, and so does the edited copy
// unless the user has unsaved edits of the words.
export function withLearnedWords(edited: Settings, saved: Settings, words: string): { edited: Settings; saved: Settings } {
  const editing = edited.customWords !== saved.customWords;
  return {
    saved: { ...saved, customWords: words },
    edited: editing ? edited : { ...edited, customWords: words },
  };
}

// A layer counts as on unless its value is an explicit false.
export const layerOn = (refine: Record<string, boolean>, key: string) => refine[key] !== false;
