// The text stages of a dictation: sentences split at pauses are rejoined, custom words take
// the user's spelling, and the first word is fitted to the text before the caret.

import { escapeRegExp } from '../shared/regex';

export type TextFunction = (text: string) => string;
export const identity: TextFunction = (t) => t;

// The text around the caret, as the core sends it.
export interface CleanupContext {
  app?: string;
  window?: string;
  before?: string;
  after?: string;
  vocabulary?: string[];
}

// Custom words come from the settings and from text read on screen in other applications:
// each one is escaped and the replacement goes through a function, so no word can change what
// the pattern or the replacement does.
export function createRespeller(words: readonly string[]): TextFunction {
  const sorted = words
    .map((w) => w.trim())
    .filter((w) => w !== '')
    .sort((a, b) => b.length - a.length);
  if (sorted.length === 0) return identity;
  const spelling = new Map<string, string>();
  for (const w of sorted) spelling.set(fold(w), w);
  const alternatives = sorted.map((w) => w.split(/\s+/u).map(escapeRegExp).join('\\s+'));
  const pattern = new RegExp(`(?<![\\p{L}\\p{N}])(?:${alternatives.join('|')})(?![\\p{L}\\p{N}])`, 'giu');
  return (text) => text.replace(pattern, (m) => spelling.get(fold(m)) ?? m);
}

const fold = (s: string) => s.toLowerCase().replace(/\s+/gu, ' ');

const LEAD_IN = new Set(
  ("a an the my your our their his its of with from and or but nor if than whose every i we they he she i'm it's " +
    "that's there's here's what's who's where's let's we're they're you're he's she's i've we've they've you've " +
    "i'd we'd they'd you'd i'll we'll they'll you'll").split(' '),
);

const COMMON = new Set(
  ('a an the this that these those it its is are was were be been being am do does did done have has had will ' +
    'would should could can may might must shall not no yes and or but so because if when while since though ' +
    'although than then as of to in on at by for with from about into over under after before between through up ' +
    'down out off just also only even still we you they he she me us them him her my your our their his team go ' +
    'get make take see know think want need like look use find give tell work call try ask feel leave put keep let ' +
    'begin seem help talk turn start show hear play run move live believe bring happen write send check update fix ' +
    'review ship build test meet finish read add change open close set some any all every each more most other ' +
    'such very really what which who whom whose where why how').split(' '),
);

const ABBREVIATIONS = new Set('etc vs approx incl mr mrs ms dr st jr sr no fig'.split(' '));

const LOWER_AFTER = /(?<![\p{L}\p{N}'’.])([\p{L}'’]+)\. (?=\p{Ll})/gu;
const CAPITAL_AFTER = /(?<![\p{L}\p{N}'’])([\p{L}'’]+)\. (\p{Lu}[\p{L}'’]*)/gu;

// The recogniser ends a sentence wherever the speaker paused; a full stop followed by a
// lower-case word, or after a word that can't end a sentence, was such a pause.
export const rejoinPauses: TextFunction = (text) =>
  text
    .replace(LOWER_AFTER, (m, word: string) => (ABBREVIATIONS.has(word.toLowerCase()) ? m : `${word} `))
    .replace(CAPITAL_AFTER, (m, word: string, next: string) => {
      if (!LEAD_IN.has(word.toLowerCase().replace(/’/gu, "'"))) return m;
      const keep = isI(next) || !COMMON.has(next.toLowerCase());
      return `${word} ${keep ? next : next.toLowerCase()}`;
    });

const isI = (word: string) => word === 'I' || /^I['’]/u.test(word);

// Lower-cases the first word when the text continues a sentence before the caret, unless the
// word is a name: "I", a custom word, or a capitalised word seen mid-sentence around the caret.
export function fitToCaret(text: string, context: CleanupContext | undefined): string {
  const before = (context?.before ?? '').replace(/[ \t]+$/u, '');
  if (before === '' || /[.!?…:\n]$/u.test(before)) return text;
  const m = /^\p{Lu}[\p{L}'’]*/u.exec(text);
  if (!m) return text;
  const word = m[0];
  if (isI(word) || context?.vocabulary?.includes(word)) return text;
  const around = contextText(context);
  if (new RegExp(`[\\p{L}\\p{N},;] ${escapeRegExp(word)}(?!\\p{L})`, 'u').test(around)) return text;
  return word.toLowerCase() + text.slice(word.length);
}

export function contextText(context: CleanupContext | undefined): string {
  if (!context) return '';
  return [context.app, context.window, context.before, context.after, ...(context.vocabulary ?? [])]
    .filter((v): v is string => typeof v === 'string')
    .join(' ');
}
