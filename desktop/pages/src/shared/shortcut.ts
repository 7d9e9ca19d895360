// Keyboard shortcuts as the pages handle them. An accelerator is the stored form: modifier
// names and one key code joined by "+", modifiers first in the order Super, Control, Alt,
// Shift, then the key's code as the browser names it ("Alt+Space", "Super+Shift+KeyD").

// The modifiers as the desktop writes them, in the desktop's order.
const MODIFIER_NAMES: Record<string, string> = { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: 'Super' };
const MODIFIER_ORDER = ['Ctrl', 'Alt', 'Shift', 'Super'];

// The display form, as the desktop writes shortcuts: "Alt+Space" shows as Alt+Space,
// "Super+Shift+KeyD" as Shift+Super+D, "Control+Alt+KeyT" as Ctrl+Alt+T.
export function displayAccelerator(accelerator: string): string {
  const modifiers: string[] = [];
  const keys: string[] = [];
  for (const part of accelerator.split('+')) {
    const name = MODIFIER_NAMES[part];
    if (name) modifiers.push(name);
    else keys.push(part.replace(/^(Key|Digit)/, ''));
  }
  modifiers.sort((a, b) => MODIFIER_ORDER.indexOf(a) - MODIFIER_ORDER.indexOf(b));
  return [...modifiers, ...keys].join('+');
}

export const MODIFIER_ERROR = 'Include a modifier key like Ctrl or Alt (or use an F-key).';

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

// The advice shown when something else already uses the shortcut. The core names a binding
// of the desktop's own as "the desktop's shortcut for “…”".
export function conflictNote(accelerator: string, owner: string): string {
  const s = displayAccelerator(accelerator);
  const advice = "Pick another, or turn that off in the desktop's keyboard settings.";
  if (owner.startsWith('Mivona')) return `${s} is ${owner} shortcut. Pick another.`;
  if (owner === 'Raycast') return `${s} opens Raycast. Pick another, or change Raycast's hotkey.`;
  if (owner.startsWith("the desktop's")) return `${s} is ${owner}. ${advice}`;
  return `${s} is used for ${owner}. ${advice}`;
}
