// Keyboard shortcuts as the pages handle them. An accelerator is the stored form: modifier
// names and one key code joined by "+", modifiers first in the order Super, Control, Alt,
// Shift, then the key's code as the browser names it ("Alt+Space", "Super+Shift+KeyD").

const SYMBOLS: Record<string, string> = { Control: '⌃', Alt: '⌥', Shift: '⇧', Super: '⌘' };
const SYMBOL_ORDER = ['⌃', '⌥', '⇧', '⌘'];

// The display form: "Alt+Space" shows as ⌥Space, "Super+Shift+KeyD" as ⇧⌘D.
export function displayAccelerator(accelerator: string): string {
  const modifiers: string[] = [];
  const keys: string[] = [];
  for (const part of accelerator.split('+')) {
    const symbol = SYMBOLS[part];
    if (symbol) modifiers.push(symbol);
    else keys.push(part.replace(/^(Key|Digit)/, ''));
  }
  modifiers.sort((a, b) => SYMBOL_ORDER.indexOf(a) - SYMBOL_ORDER.indexOf(b));
  return modifiers.join('') + keys.join('');
}

export const MODIFIER_ERROR = 'Include a modifier key like ⌥ or ⌘ (or use an F-key).';

export interface KeyPress {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// What one key press during capture means.
export type CaptureStep =
  | { kind: 'cancel' }
  | { kind: 'ignore' }
  | { kind: 'error'; message: string }
  | { kind: 'record'; accelerator: string };

export function captureStep(e: KeyPress): CaptureStep {
  if (e.code === 'Escape' && !e.metaKey && !e.altKey && !e.ctrlKey) return { kind: 'cancel' };
  if (/^(Meta|Control|Alt|Shift|OS)(Left|Right)?$/.test(e.code)) return { kind: 'ignore' };
  const modifiers = [
    e.metaKey && 'Super', e.ctrlKey && 'Control', e.altKey && 'Alt', e.shiftKey && 'Shift',
  ].filter((m): m is string => !!m);
  if (modifiers.length === 0 && !/^F\d+$/.test(e.code)) return { kind: 'error', message: MODIFIER_ERROR };
  return { kind: 'record', accelerator: [...modifiers, e.code].join('+') };
}

// Whether two accelerators name the same keys, whatever the order and case of their parts.
export function sameAccelerator(a: string, b: string): boolean {
  if (!a || !b) return false;
  const norm = (s: string) => s.split('+').sort().join('+').toLowerCase();
  return norm(a) === norm(b);
}

// The advice shown when something else already uses the shortcut.
export function conflictNote(accelerator: string, owner: string): string {
  const s = displayAccelerator(accelerator);
  if (owner.startsWith('Mivona')) return `${s} is ${owner} shortcut. Pick another.`;
  if (owner === 'Raycast') return `${s} opens Raycast. Pick another, or change Raycast's hotkey.`;
  return `${s} is used for ${owner}. Pick another, or turn that off in System Settings → Keyboard → Keyboard Shortcuts.`;
}
