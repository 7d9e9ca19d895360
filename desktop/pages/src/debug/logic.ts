// What the debug page shows, apart from React: the capped list, the time and duration texts,
// and the rendering of changed line pairs with their differing words marked.

export const LIMIT = 500;

// The kinds that have a toggle button, in button order.
export const KINDS = ['dictation', 'context', 'vocabulary', 'refine', 'speech', 'speaker', 'meeting'] as const;

// The refinement layers with their captions, in box order.
export const LAYERS: ReadonlyArray<readonly [string, string]> = [
  ['pauses', 'pauses'],
  ['vocabulary', 'vocab'],
  ['commands', 'commands'],
  ['fit', 'fit'],
  ['live', 'live'],
];

// Appends entries, keeping the newest LIMIT.
export function appendCapped<T>(list: T[], more: T[]): T[] {
  const all = list.concat(more);
  return all.length > LIMIT ? all.slice(all.length - LIMIT) : all;
}

const two = (n: number) => String(n).padStart(2, '0');

// Local time as hours, minutes and seconds in 24-hour form with one decimal of the second.
export function clock(at: number): string {
  const d = new Date(at);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${Math.floor(d.getMilliseconds() / 100)}`;
}

export function duration(ms: number): string {
  return ` · ${(ms / 1000).toFixed(1)} s`;
}

// A layer is on unless its value is false; a click makes false true and anything else false.
export const layerOn = (layers: Record<string, boolean>, key: string) => layers[key] !== false;
export function flipLayer(layers: Record<string, boolean>, key: string): Record<string, boolean> {
  return { ...layers, [key]: layers[key] === false };
}

export interface Token {
  text: string;
  marked: boolean;
}

export type DetailLine =
  | { kind: 'plain'; text: string }
  | { kind: 'removed'; tokens: Token[] }
  | { kind: 'added'; tokens: Token[] };

// Words and the white-space runs between them, both kept.
export function tokenize(text: string): string[] {
  return text.split(/(\s+)/).filter((t) => t !== '');
}

// Longest-common-subsequence word diff of two texts: each token says whether it is not common
// to both. At each step equal tokens are common; otherwise the new token is taken as added
// while new tokens remain and either the old ones are used up or skipping the new token keeps
// at least as much in common as skipping the old one; else the old token is taken as removed.
export function wordDiff(before: string, after: string): { removed: Token[]; added: Token[] } {
  const a = tokenize(before);
  const b = tokenize(after);
  const n = a.length;
  const m = b.length;
  const lcs: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  const removed: Token[] = [];
  const added: Token[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      removed.push({ text: a[i], marked: false });
      added.push({ text: b[j], marked: false });
      i++;
      j++;
    } else if (j < m && (i >= n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      added.push({ text: b[j], marked: true });
      j++;
    } else {
      removed.push({ text: a[i], marked: true });
      i++;
    }
  }
  return { removed, added };
}

// A detail's lines: a "- " line directly followed by a "+ " line is a changed pair.
export function detailLines(detail: string): DetailLine[] {
  const lines = detail.split('\n');
  const out: DetailLine[] = [];
  for (let k = 0; k < lines.length; k++) {
    const line = lines[k];
    const next = lines[k + 1];
    if (line.startsWith('- ') && next !== undefined && next.startsWith('+ ')) {
      const { removed, added } = wordDiff(line.slice(2), next.slice(2));
      out.push({ kind: 'removed', tokens: removed }, { kind: 'added', tokens: added });
      k++;
    } else {
      out.push({ kind: 'plain', text: line });
    }
  }
  return out;
}
