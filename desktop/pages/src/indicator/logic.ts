// The indicator page's state and how each event from the core changes it.

import { displayAccelerator } from '../shared/shortcut';

export type PillState = 'recording' | 'transcribing' | 'hint' | 'error';

export interface IndicatorState {
  state: PillState;
  levels: number[]; // five bars, oldest first, each 0 … 1
  speaking: boolean;
  partial: string;
  shortcut: string; // the dictation shortcut as the desktop writes it ("Alt+Space")
  typing: boolean;
  message: string; // why a dictation couldn't start (state "error")
}

export interface Update {
  state: 'recording' | 'transcribing' | 'idle' | 'hint' | 'error';
  shortcut?: string;
  message?: string;
}

export type IndicatorEvent =
  | { event: 'indicator'; payload: Update }
  | { event: 'level'; payload: number }
  | { event: 'speaking'; payload: boolean }
  | { event: 'partial'; payload: string }
  | { event: 'typing'; payload: boolean };

const BARS = 5;

export const initialState: IndicatorState = {
  state: 'recording',
  levels: Array(BARS).fill(0),
  speaking: false,
  partial: '',
  shortcut: '',
  typing: false,
  message: '',
};

// A bar's height for a chunk's root-mean-square level: quiet speech already shows.
export function barLevel(rms: number): number {
  if (!Number.isFinite(rms) || rms <= 0) return 0;
  return Math.min(1, Math.sqrt(rms) * 3);
}

export function reduce(s: IndicatorState, e: IndicatorEvent): IndicatorState {
  switch (e.event) {
    case 'indicator': {
      const u = e.payload;
      if (!u || typeof u.state !== 'string') return s;
      let next = s;
      // A new dictation (or its end) starts clean: no old bars, words or typing pause.
      if (u.state === 'recording' || u.state === 'idle' || u.state === 'error') {
        next = { ...next, levels: Array(BARS).fill(0), speaking: false, partial: '', typing: false };
      }
      const state: PillState = u.state === 'idle' ? 'recording' : u.state;
      next = { ...next, state, message: u.state === 'error' && typeof u.message === 'string' ? u.message : '' };
      if (typeof u.shortcut === 'string') next = { ...next, shortcut: displayAccelerator(u.shortcut) };
      return next;
    }
    case 'level':
      return typeof e.payload === 'number' ? { ...s, levels: [...s.levels.slice(1), barLevel(e.payload)] } : s;
    case 'speaking':
      return typeof e.payload === 'boolean' ? { ...s, speaking: e.payload } : s;
    case 'partial':
      return typeof e.payload === 'string' ? { ...s, partial: e.payload } : s;
    case 'typing':
      return typeof e.payload === 'boolean' ? { ...s, typing: e.payload } : s;
  }
  return s;
}

const RTL = /[\p{Script=Arabic}\p{Script=Hebrew}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}]/u;
const LETTER = /\p{L}/u;

// The direction of a text by its first letter: right-to-left scripts keep their newest words
// on the left.
export function textDirection(text: string): 'ltr' | 'rtl' {
  for (const ch of text) {
    if (RTL.test(ch)) return 'rtl';
    if (LETTER.test(ch)) return 'ltr';
  }
  return 'ltr';
}
