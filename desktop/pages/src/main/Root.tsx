// The main window's root: polls the set-up state every second and shows either the
// onboarding screen or the application shell.

import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../shared/api';
import { useEvent } from '../shared/events';
import type { Appearance, DictationStatus, ModelStatus, SetupStatus } from '../shared/types';
import { Onboarding } from './Onboarding';
import { Shell } from './Shell';
import { applyTheme } from './theme';

export const SETUP_POLL_MS = 1000;

export function Root() {
  const [setup, setSetup] = useState<SetupStatus>();
  const [dictation, setDictation] = useState<DictationStatus>({ state: 'idle' });
  const [welcome, setWelcome] = useState(false);
  // Answers of overlapping polls may arrive out of order: only a newer one replaces the status.
  const asked = useRef(0);
  const applied = useRef(0);

  const refresh = useCallback(() => {
    const n = ++asked.current;
    api.getSetup().then(
      (s) => {
        if (n < applied.current) return;
        applied.current = n;
        setSetup(s);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    refresh();
    api.getSettings().then((s) => applyTheme(s.appearance), () => {});
    const timer = setInterval(refresh, SETUP_POLL_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  useEvent<DictationStatus>('dictation', setDictation);
  useEvent<ModelStatus>('model', (model) => setSetup((s) => (s ? { ...s, model } : s)));
  useEvent<Appearance>('appearance', (a) => applyTheme(a));

  if (!setup) return null;
  if (setup.complete) {
    return <Shell setup={setup} dictation={dictation} welcome={welcome} onDismissWelcome={() => setWelcome(false)} />;
  }
  return (
    <Onboarding
      setup={setup}
      onDone={() => {
        setWelcome(true);
        refresh();
      }}
    />
  );
}
