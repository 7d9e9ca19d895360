import { describe, expect, it } from 'vitest';
import type { DebugEvent } from '../shared/types';
import { appendCapped, clock, detailLines, duration, flipLayer, layerOn, wordDiff } from './logic';

const marked = (tokens: { text: string; marked: boolean }[]) => tokens.filter((t) => t.marked).map((t) => t.text);
const entry = (n: number): DebugEvent => ({ at: n, kind: 'speech', label: String(n), detail: null });

describe('debug list', () => {
  it('keeps the newest 500 entries when a 501st arrives', () => {
    let list: DebugEvent[] = [];
    for (let i = 0; i < 501; i++) list = appendCapped(list, [entry(i)]);
    expect(list).toHaveLength(500);
    expect(list[0].label).toBe('1');
    expect(list[499].label).toBe('500');
  });

  it('writes local time with a tenth of a second and durations in seconds', () => {
    const at = new Date(2026, 0, 5, 7, 3, 9, 456).getTime();
    expect(clock(at)).toBe('07:03:09.4');
    expect(duration(1250)).toBe(' · 1.3 s');
    expect(duration(40)).toBe(' · 0.0 s');
  });
});

describe('word diff of changed lines', () => {
  it('marks only the words that differ', () => {
    const [before, after] = detailLines('- the quick brown fox\n+ the quick red fox');
    expect(before.kind).toBe('removed');
    expect(after.kind).toBe('added');
    if (before.kind === 'plain' || after.kind === 'plain') throw new Error('not a pair');
    expect(marked(before.tokens)).toEqual(['brown']);
    expect(marked(after.tokens)).toEqual(['red']);
    expect(before.tokens.map((t) => t.text).join('')).toBe('the quick brown fox');
  });

  it('prefers taking new words first when both skips keep as much in common', () => {
    const { removed, added } = wordDiff('a b', 'b a');
    // The walk takes the new "b" and the new white space as added, keeps "a" common, then
    // drops the old white space and "b".
    expect(marked(added)).toEqual(['b', ' ']);
    expect(marked(removed)).toEqual([' ', 'b']);
  });

  it('handles insertions, deletions and empty sides', () => {
    expect(marked(wordDiff('one two', 'one two three').added)).toEqual([' ', 'three']);
    expect(marked(wordDiff('one two three', 'one three').removed)).toEqual(['two', ' ']);
    expect(marked(wordDiff('', 'new').added)).toEqual(['new']);
    expect(marked(wordDiff('old', '').removed)).toEqual(['old']);
  });

  it('shows lines that are not a pair unchanged', () => {
    expect(detailLines('+ added alone\n- removed alone\nplain')).toEqual([
      { kind: 'plain', text: '+ added alone' },
      { kind: 'plain', text: '- removed alone' },
      { kind: 'plain', text: 'plain' },
    ]);
    const lines = detailLines('context\n- a\n+ b\n- c');
    expect(lines.map((l) => l.kind)).toEqual(['plain', 'removed', 'added', 'plain']);
  });
});

describe('layers', () => {
  it('counts an absent layer as on and flips false to true, anything else to false', () => {
    expect(layerOn({}, 'fit')).toBe(true);
    expect(layerOn({ fit: false }, 'fit')).toBe(false);
    expect(flipLayer({}, 'fit')).toEqual({ fit: false });
    expect(flipLayer({ fit: false, live: true }, 'fit')).toEqual({ fit: true, live: true });
    expect(flipLayer({ live: true }, 'live')).toEqual({ live: false });
  });
});
