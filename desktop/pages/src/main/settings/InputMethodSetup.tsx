// Turns on the Mivona input method for the user, with the way by hand when that fails.

import { useState } from 'react';
import { api } from '../../shared/api';
import { errorText } from '../../shared/errors';

export function InputMethodSetup() {
  const [state, setState] = useState<'idle' | 'working' | 'failed'>('idle');
  const [failure, setFailure] = useState('');
  const run = async () => {
    setState('working');
    try {
      await api.enableInputMethod();
      setState('idle');
    } catch (e) {
      console.warn('input method setup failed', e);
      setFailure(errorText(e));
      setState('failed');
    }
  };

  if (state === 'failed') {
    // "Open Keyboard Settings" opens the desktop's keyboard settings where they list input
    // methods (GNOME), else IBus Preferences: the words name both.
    return (
      <div className="stack tight">
        <p className="muted">
          {sentence(failure)} Here's how by hand: in the keyboard settings, under Input Sources (in IBus Preferences, the
          Input Method tab), click + or Add, search for Mivona, open Other, then add <strong>Mivona Dictation</strong>.
          You won't need to switch to it.
        </p>
        <div className="row">
          <button className="btn" onClick={() => api.openKeyboardSettings().catch(() => {})}>Open Keyboard Settings</button>
          <button className="btn" onClick={run}>Try again</button>
        </div>
      </div>
    );
  }
  return (
    <div className="stack tight">
      <div>
        <button className="btn primary" disabled={state === 'working'} onClick={run}>
          {state === 'working' ? 'Setting up…' : 'Set it up for me'}
        </button>
      </div>
      {state === 'working' && <p className="muted">Mivona is adding it to the desktop's input sources.</p>}
    </div>
  );
}

// The core's failure as the first sentence of the hint: capitalised, with a full stop.
function sentence(text: string): string {
  const t = text.trim();
  if (!t) return "That didn't work.";
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}
