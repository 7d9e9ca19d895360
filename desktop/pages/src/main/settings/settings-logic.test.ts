import { describe, expect, it } from 'vitest';
import type { Settings } from '../../shared/types';
import { afterFailedSave, layerOn, saveDelay, TYPING_SAVE_DELAY_MS, withLearnedWords } from './settings-logic';

const base: Settings = {
  shortcut: 'Alt+Space', transcribeShortcut: '', insertion: 'floating', restoreClipboard: true, keepInputMethod: true,
  sounds: true, dictationHint: true, launchAtLogin: true, voiceCommands: null, customWords: 'Mivona', cleanup: 'auto',
  cleanupContext: true, refine: {}, updateChannel: 'stable', meetingDetection: 'ask', appearance: 'auto',
  shareUsage: true, onboarded: true, migrated: 1,
};

describe('when the settings section saves', () => {
  it.each([
    ['nothing changed', {}, null],
    ['a toggle', { sounds: false }, 0],
    ['the appearance', { appearance: 'dark' }, 0],
    ['a refinement layer', { refine: { commands: false } }, 0],
    ['typed custom words', { customWords: 'Mivona, kubectl' }, TYPING_SAVE_DELAY_MS],
    ['an edited voice command list', { voiceCommands: [] }, TYPING_SAVE_DELAY_MS],
    ['words and a toggle together', { customWords: 'x', sounds: false }, TYPING_SAVE_DELAY_MS],
  ] as [string, Partial<Settings>, number | null][])('%s', (_name, change, delay) => {
    expect(saveDelay({ ...base, ...change }, base)).toBe(delay);
  });
});

describe('after a refused save', () => {
  it('puts a refused shortcut and login item back and keeps every other edit', () => {
    const edited = { ...base, shortcut: 'Super+KeyD', launchAtLogin: false, sounds: false, customWords: 'a, b' };
    expect(afterFailedSave(edited, base)).toEqual({ ...base, sounds: false, customWords: 'a, b' });
  });

  it('leaves a copy alone whose shortcut and login item are the ones in force', () => {
    const edited = { ...base, sounds: false };
    expect(afterFailedSave(edited, base)).toBe(edited);
  });
});

describe('learned words arriving', () => {
  it('replace the words in both copies when the user is not editing them', () => {
    const r = withLearnedWords({ ...base, sounds: false }, base, 'Mivona, Siobhan');
    expect(r.saved.customWords).toBe('Mivona, Siobhan');
    expect(r.edited).toEqual({ ...base, sounds: false, customWords: 'Mivona, Siobhan' });
  });

  it('update only the saved copy while the user has unsaved edits of the words', () => {
    const r = withLearnedWords({ ...base, customWords: 'Mivona, kub' }, base, 'Mivona, Siobhan');
    expect(r.saved.customWords).toBe('Mivona, Siobhan');
    expect(r.edited.customWords).toBe('Mivona, kub');
  });
});

it('counts a refinement layer as on unless it is an explicit false', () => {
  expect([layerOn({}, 'fit'), layerOn({ fit: true }, 'fit'), layerOn({ fit: false }, 'fit')]).toEqual([true, true, false]);
});
