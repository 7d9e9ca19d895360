// The main window's root: follows the set-up state and shows either the onboarding screen or
// the application shell, with the notice of settings that couldn't be read above either of
// them until the user dismisses it. The state is asked for when the page starts and again
// whenever the window comes back to the user (focus, shown again), and the core sends event
// `setup` whenever it changes; the page never polls.

import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import type { Appearance, DictationStatus, ModelStatus, SetupStatus } from '../../shared/types';
import { Onboarding } from '../onboarding/Onboarding';
import { Shell } from './Shell';
import { applyTheme } from '../common/theme';

export interface SetupView {
  setup?: SetupStatus;
  applied: number; // the number of the request or event whose record is shown
  keptSettings?: string; // where the settings that couldn't be read were kept
}

// Folds the record of the `asked`-th request or event into the view. Answers of overlapping
// requests may arrive out of order: only a newer one replaces the status. The core names the kept
// settings in one answer only, so that is taken from any answer, even a late one, and stays
// until the user dismisses it. A record equal to the one shown is kept as the same object, so
// that what the window shows isn't drawn again each time it gets the focus back.
export function withSetupAnswer(view: SetupView, asked: number, answer: SetupStatus): SetupView {
  const keptSettings = answer.settingsKeptAt ?? view.keptSettings;
  if (asked < view.applied) return { ...view, keptSettings };
  const same = view.setup !== undefined && JSON.stringify(view.setup) === JSON.stringify(answer);
  return { setup: same ? view.setup : answer, applied: asked, keptSettings };
}

export function Root() {
  const [view, setView] = useState<SetupView>({ applied: 0 });
  const [dictation, setDictation] = useState<DictationStatus>({ state: 'idle' });
  const [welcome, setWelcome] = useState(false);
  const asked = useRef(0);

  const refresh = useCallback(() => {
    const n = ++asked.current;
    api.getSetup().then((s) => setView((v) => withSetupAnswer(v, n, s)), () => {});
  }, []);

  useEffect(() => {
    refresh();
    api.getSettings().then((s) => applyTheme(s.appearance), () => {});
    // What the system changed while the user was away (a permission, the input method in
    // the desktop's settings) shows when they come back to the window.
    const visible = () => {
      if (document.visibilityState === 'visible') refresh();
    };
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', visible);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', visible);
    };
  }, [refresh]);

  useEvent<SetupStatus>('setup', (s) => {
    const n = ++asked.current;
    setView((v) => withSetupAnswer(v, n, s));
  });
  useEvent<DictationStatus>('dictation', setDictation);
  useEvent<ModelStatus>('model', (model) => setView((v) => (v.setup ? { ...v, setup: { ...v.setup, model } } : v)));
  useEvent<Appearance>('appearance', (a) => applyTheme(a));

  const dismissWelcome = useCallback(() => setWelcome(false), []);
  const { setup, keptSettings } = view;
  if (!setup) return null;
  const notice = keptSettings ? (
    <SettingsNotice keptAt={keptSettings} onDismiss={() => setView((v) => ({ ...v, keptSettings: undefined }))} />
  ) : null;
  if (setup.complete) {
    return (
      <Shell setup={setup} dictation={dictation} welcome={welcome} onDismissWelcome={dismissWelcome}
        notice={notice} />
    );
  }
  return (
    <Onboarding
      setup={setup}
      notice={notice}
      onDone={() => {
        setWelcome(true);
        refresh();
      }}
    />
  );
}

function SettingsNotice({ keptAt, onDismiss }: { keptAt: string; onDismiss: () => void }) {
  return (
    <div className="callout settings-notice" role="status">
      <p>
        Your settings couldn't be read, so Mivona started fresh. The old file was kept
        at <span className="selectable kept-path">{keptAt}</span>.
      </p>
      <button className="icon-button" aria-label="Dismiss" onClick={onDismiss}>✕</button>
    </div>
  );
}
