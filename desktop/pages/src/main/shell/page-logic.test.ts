import { afterEach, describe, expect, it } from 'vitest';
import { installTestBridge } from '../../bridge/testing';
import { describeError } from '../../shared/errors';
import { subscribe } from '../../shared/events';
import type { HistoryEntry, SetupStatus } from '../../shared/types';
import { entryTime, seconds } from '../common/format';
import { entryLine, outcomeCaption } from '../history/History';
import { headerLine, progressOf } from '../onboarding/Onboarding';
import { withSetupAnswer, type SetupView } from './Root';
import { sectionFor } from './Shell';
import { applyTheme } from '../common/theme';

afterEach(() => {
  delete (globalThis as unknown as Window).__MIVONA_TEST_BRIDGE__;
});

describe('page error reports', () => {
  it.each([
    ['an error object', new TypeError('x is not a function'), 'fallback', 'TypeError: x is not a function', true],
    ['a thrown text', 'boom', 'fallback', 'boom', false],
    ['a thrown number', 42, 'fallback', '42', false],
    ['no value', undefined, 'Unhandled rejection', 'Unhandled rejection', false],
    ['null', null, 'Script error.', 'Script error.', false],
  ])('%s', (_name, value, fallback, message, hasStack) => {
    const r = describeError(value, fallback);
    expect(r.message).toBe(message);
    expect(r.stack !== null).toBe(hasStack);
  });
});

describe('event subscription', () => {
  it('delivers payloads until unsubscribed, and unsubscribing twice is harmless', () => {
    const bridge = installTestBridge();
    const seen: unknown[] = [];
    const stop = subscribe('history', (p) => seen.push(p));
    bridge.fire('history', 1);
    stop();
    stop();
    bridge.fire('history', 2);
    expect(seen).toEqual([1]);
  });

  it('fails quietly without a bridge', () => {
    expect(() => subscribe('dictation', () => {})()).not.toThrow();
  });
});

describe('set-up progress', () => {
  const setup = (o: Partial<SetupStatus>): SetupStatus => ({
    microphone: 'granted', accessibility: 'granted', model: { state: 'ready' }, inputMethod: 'unavailable',
    onboarded: false, complete: false, ...o,
  });
  it.each([
    [setup({}), true],
    [setup({ model: { state: 'loading' } }), true],
    [setup({ model: { state: 'verifying' } }), false],
    [setup({ model: { state: 'downloading', progress: 0.9 } }), false],
    [setup({ model: { state: 'error', message: 'x' } }), false],
    [setup({ microphone: 'undetermined' }), false],
    [setup({ accessibility: 'denied' }), false],
  ])('%# is all done: %s', (s, all) => {
    expect(progressOf(s).all).toBe(all);
  });

  const returning = (o: Partial<SetupStatus>): SetupStatus => ({
    microphone: 'granted', accessibility: 'granted', model: { state: 'ready' }, inputMethod: 'enabled',
    onboarded: true, complete: false, ...o,
  });
  it.each<[string, SetupStatus, string]>([
    ['a new user', { ...returning({ model: { state: 'missing' } }), onboarded: false },
      'Dictate anywhere on your desktop. Everything runs on this computer.'],
    ['only the model failed to download', returning({ model: { state: 'error', message: 'Download failed: this computer is offline' } }),
      'The speech model is missing. Download it again to keep dictating.'],
    ['only the model is missing', returning({ model: { state: 'missing' } }),
      'The speech model is missing. Download it again to keep dictating.'],
    ['the microphone was taken back', returning({ microphone: 'denied' }),
      'Something changed in the system settings. Turn these back on to keep dictating.'],
    ['accessibility and the model', returning({ accessibility: 'denied', model: { state: 'missing' } }),
      'Something changed in the system settings. Turn these back on to keep dictating.'],
  ])('the header names what is missing: %s', (_name, s, line) => {
    expect(headerLine(s.onboarded, progressOf(s))).toBe(line);
  });
});

describe('set-up answers', () => {
  const status = (o: Partial<SetupStatus>): SetupStatus => ({
    microphone: 'granted', accessibility: 'granted', model: { state: 'ready' }, inputMethod: 'enabled',
    onboarded: false, complete: false, ...o,
  });
  const shown = status({ onboarded: true });
  const kept = '/data/settings.json.unreadable-1';
  // [case, view before, number of the answered poll, answer, view after]
  it.each<[string, SetupView, number, SetupStatus, SetupView]>([
    ['a newer answer replaces the status', { setup: shown, applied: 3 }, 4, status({}), { setup: status({}), applied: 4 }],
    ['a late answer leaves the status', { setup: shown, applied: 4 }, 3, status({}), { setup: shown, applied: 4 }],
    ['the kept settings show from a newer answer', { setup: shown, applied: 3 }, 4, status({ settingsKeptAt: kept }),
      { setup: status({ settingsKeptAt: kept }), applied: 4, keptSettings: kept }],
    ['the kept settings show from a late answer, told only there', { setup: shown, applied: 4 }, 3,
      status({ settingsKeptAt: kept }), { setup: shown, applied: 4, keptSettings: kept }],
    ['later answers without them keep them until dismissed', { setup: shown, applied: 4, keptSettings: kept }, 5,
      status({}), { setup: status({}), applied: 5, keptSettings: kept }],
  ])('%s', (_case, before, asked, answer, after) => {
    expect(withSetupAnswer(before, asked, answer)).toEqual(after);
  });

  it('keeps the record shown when an answer repeats it, so the window is not drawn again', () => {
    let view: SetupView = { setup: shown, applied: 1 };
    for (let asked = 2; asked < 50; asked++) view = withSetupAnswer(view, asked, status({ onboarded: true }));
    expect(view.setup).toBe(shown);
    expect(view.applied).toBe(49);
    expect(withSetupAnswer(view, 50, status({})).setup).toEqual(status({}));
  });
});

describe('history text forms', () => {
  const now = new Date(2025, 5, 10, 15, 0);
  const entry = (o: Partial<HistoryEntry>): HistoryEntry => ({
    id: 1, startedAt: new Date(2025, 5, 10, 9, 5).getTime(), durationMs: 2400, insertion: 'from the floating window',
    app: 'Slack', window: null, outcome: { kind: 'empty' }, steps: [], ...o,
  });

  it('writes seconds with one decimal', () => {
    expect([seconds(2400), seconds(0), seconds(30_049), seconds(999)]).toEqual(['2.4s', '0.0s', '30.0s', '1.0s']);
  });

  it('shows only the time today and the date with the time on another day', () => {
    const today = entryTime(new Date(2025, 5, 10, 9, 5).getTime(), now);
    const other = entryTime(new Date(2025, 5, 9, 9, 5).getTime(), now);
    expect(today).toMatch(/9:05/);
    expect(today).not.toMatch(/Jun/);
    expect(other).toMatch(/Jun/);
    expect(other).toMatch(/9:05/);
  });

  it('leaves the app out of the line when there is none', () => {
    expect(entryLine(entry({}), now)).toMatch(/^.*9:05.* · Slack · 2\.4s$/);
    expect(entryLine(entry({ app: null }), now)).toMatch(/^.*9:05.* · 2\.4s$/);
  });

  it.each([
    [{ kind: 'inserted', text: 'Hello there.' }, 'Hello there.'],
    [{ kind: 'empty' }, 'Nothing heard'],
    [{ kind: 'cancelled' }, 'Cancelled'],
    [{ kind: 'failed', message: 'Transcription took too long.' }, 'Failed'],
  ] as const)('captions %o', (outcome, caption) => {
    expect(outcomeCaption(outcome)).toBe(caption);
  });
});

it('reads the core section "history" as the dictation section', () => {
  expect(['history', 'settings', 'dictation', 'bogus'].map(sectionFor)).toEqual(['dictation', 'settings', 'dictation', 'bogus']);
});

it('sets the theme attribute only for a forced palette', () => {
  const attrs = new Map<string, string>();
  const root = {
    setAttribute: (k: string, v: string) => attrs.set(k, v),
    removeAttribute: (k: string) => attrs.delete(k),
  } as unknown as HTMLElement;
  applyTheme('dark', root);
  expect(attrs.get('data-theme')).toBe('dark');
  applyTheme('light', root);
  expect(attrs.get('data-theme')).toBe('light');
  applyTheme('auto', root);
  expect(attrs.has('data-theme')).toBe(false);
});
