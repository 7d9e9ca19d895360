import { describe, expect, it } from 'vitest';
import { captureStep, conflictNote, displayAccelerator, MODIFIER_ERROR, sameAccelerator } from './shortcut';

const key = (code: string, mods: Partial<{ meta: boolean; ctrl: boolean; alt: boolean; shift: boolean }> = {}) => ({
  code, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift,
});

describe('shortcut display form', () => {
  it.each([
    ['Alt+Space', 'Alt+Space'],
    ['Control+Alt+KeyT', 'Ctrl+Alt+T'],
    ['Alt+Shift+Space', 'Alt+Shift+Space'],
    ['Super+Shift+KeyD', 'Shift+Super+D'],
    ['Shift+Super+Alt+Control+Digit5', 'Ctrl+Alt+Shift+Super+5'],
    ['Super+Control+Alt+Shift+Digit1', 'Ctrl+Alt+Shift+Super+1'],
    ['F5', 'F5'],
    ['Control+Backquote', 'Ctrl+Backquote'],
    ['Alt+NumpadEnter', 'Alt+NumpadEnter'],
    ['', ''],
  ])('%s shows as %s', (accelerator, shown) => {
    expect(displayAccelerator(accelerator)).toBe(shown);
  });
});

describe('shortcut capture', () => {
  it.each([
    ['plain Escape ends capture', key('Escape'), { kind: 'cancel' }],
    ['Shift+Escape still ends capture', key('Escape', { shift: true }), { kind: 'cancel' }],
    ['Command+Escape is a shortcut', key('Escape', { meta: true }), { kind: 'record', accelerator: 'Super+Escape' }],
    ['a modifier alone is ignored', key('ShiftLeft', { shift: true }), { kind: 'ignore' }],
    ['the OS key alone is ignored', key('OSRight', { meta: true }), { kind: 'ignore' }],
    ['Meta alone is ignored', key('Meta', { meta: true }), { kind: 'ignore' }],
    ['a letter without modifier is refused', key('KeyD'), { kind: 'error', message: MODIFIER_ERROR }],
    ['Space without modifier is refused', key('Space'), { kind: 'error', message: MODIFIER_ERROR }],
    ['an F-key alone is taken', key('F5'), { kind: 'record', accelerator: 'F5' }],
    ['F12 alone is taken', key('F12'), { kind: 'record', accelerator: 'F12' }],
    ['a non-numbered F code is refused', key('Fn'), { kind: 'error', message: MODIFIER_ERROR }],
    ['modifiers are written in their fixed order', key('KeyD', { shift: true, meta: true }),
      { kind: 'record', accelerator: 'Super+Shift+KeyD' }],
    ['all four modifiers', key('Digit1', { shift: true, alt: true, ctrl: true, meta: true }),
      { kind: 'record', accelerator: 'Super+Control+Alt+Shift+Digit1' }],
    ['Shift counts as a modifier', key('KeyA', { shift: true }), { kind: 'record', accelerator: 'Shift+KeyA' }],
  ])('%s', (_name, press, step) => {
    expect(captureStep(press)).toEqual(step);
  });
});

describe('same shortcut', () => {
  it.each([
    ['Alt+Control+KeyT', 'Control+Alt+KeyT', true],
    ['alt+space', 'Alt+Space', true],
    ['Alt+Space', 'Alt+KeyS', false],
    ['', '', false],
    ['Alt+Space', '', false],
  ])('%s vs %s', (a, b, same) => {
    expect(sameAccelerator(a, b)).toBe(same);
  });
});

describe('conflict note', () => {
  it.each([
    ['Alt+Space', "Mivona's transcribe", "Alt+Space is Mivona's transcribe shortcut. Pick another."],
    ['Alt+Space', 'Raycast', "Alt+Space opens Raycast. Pick another, or change Raycast's hotkey."],
    ['Alt+Space', "the desktop's shortcut for “Activate the window menu”",
      "Alt+Space is the desktop's shortcut for “Activate the window menu”. Pick another, or turn that off in the desktop's keyboard settings."],
    ['Control+Alt+KeyT', "the desktop's shortcut for “Terminal”",
      "Ctrl+Alt+T is the desktop's shortcut for “Terminal”. Pick another, or turn that off in the desktop's keyboard settings."],
    ['Super+Space', 'a screen reader',
      "Super+Space is used for a screen reader. Pick another, or turn that off in the desktop's keyboard settings."],
  ])('%s owned by %s', (accelerator, owner, note) => {
    expect(conflictNote(accelerator, owner)).toBe(note);
  });
});
