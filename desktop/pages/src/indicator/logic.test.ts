import { describe, expect, it } from 'vitest';
import { barLevel, initialState, reduce, textDirection, type IndicatorState } from './logic';

const busy: IndicatorState = {
  state: 'transcribing', levels: [0.1, 0.2, 0.3, 0.4, 0.5], speaking: true, partial: 'old words',
  shortcut: 'Alt+Space', typing: true, message: '',
};

describe('indicator events', () => {
  it.each([
    ['recording', { state: 'recording' }, 'recording', true],
    ['idle', { state: 'idle' }, 'recording', true],
    ['transcribing', { state: 'transcribing' }, 'transcribing', false],
    ['hint', { state: 'hint', shortcut: 'Control+Alt+KeyT' }, 'hint', false],
  ] as const)('"%s" sets the state and resets only on a start or an end', (_, payload, state, resets) => {
    const s = reduce(busy, { event: 'indicator', payload });
    expect(s.state).toBe(state);
    if (resets) {
      expect(s).toMatchObject({ levels: [0, 0, 0, 0, 0], speaking: false, partial: '', typing: false });
    } else {
      expect(s).toMatchObject({ levels: busy.levels, speaking: true, partial: 'old words', typing: true });
    }
  });

  it('shows why a dictation couldn\'t start until the next state replaces it', () => {
    const why = "Couldn't start recording: speech engine isn't running";
    let s = reduce(busy, { event: 'indicator', payload: { state: 'error', message: why } });
    expect(s).toMatchObject({ state: 'error', message: why, partial: '', typing: false });
    s = reduce(s, { event: 'indicator', payload: { state: 'recording' } });
    expect(s).toMatchObject({ state: 'recording', message: '' });
  });

  it('keeps the shortcut in the desktop\'s own words until a new one comes', () => {
    let s = reduce(initialState, { event: 'indicator', payload: { state: 'hint', shortcut: 'Super+Shift+KeyD' } });
    expect(s.shortcut).toBe('Shift+Super+D');
    s = reduce(s, { event: 'indicator', payload: { state: 'recording' } });
    expect(s.shortcut).toBe('Shift+Super+D');
  });

  it('shifts the bars left and appends the newest level', () => {
    let s = initialState;
    for (const l of [0.01, 0.04, 1, 0, 0.0004]) s = reduce(s, { event: 'level', payload: l });
    expect(s.levels.map((v) => Number(v.toFixed(2)))).toEqual([0.3, 0.6, 1, 0, 0.06]);
    s = reduce(s, { event: 'level', payload: 0.25 });
    expect(s.levels).toHaveLength(5);
    expect(s.levels[4]).toBe(1);
  });

  it.each([
    [0, 0], [-1, 0], [Number.NaN, 0], [0.01, 0.3], [0.5, 1],
  ])('bar level of %f is %f', (rms, level) => {
    expect(barLevel(rms)).toBeCloseTo(level);
  });

  it('ignores payloads of the wrong type', () => {
    const s = reduce(busy, { event: 'partial', payload: 42 as unknown as string });
    expect(s).toBe(busy);
    expect(reduce(busy, { event: 'indicator', payload: null as never })).toBe(busy);
  });
});

describe('text direction', () => {
  it.each([
    ['hello there', 'ltr'],
    ['שלום עולם', 'rtl'],
    ['  123 مرحبا', 'rtl'],
    ['(Mivona) مرحبا', 'ltr'],
    ['', 'ltr'],
  ])('%s reads %s', (text, dir) => {
    expect(textDirection(text)).toBe(dir);
  });
});
