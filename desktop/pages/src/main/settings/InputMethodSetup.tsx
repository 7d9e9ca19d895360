// Turns on the Mivona input method for the user, with the way by hand when that fails.

import { useState } from 'react';
import { api } from '../../shared/api';

export function InputMethodSetup() {
  const [state, setState] = useState<'idle' | 'working' | 'failed'>('idle');
  const run = async () => {
    setState('working');
    try {
      await api.enableInputMethod();
      setState('idle');
    } catch (e) {
      console.warn('input method setup failed', e);
      setState('failed');
    }
  };

  if (state === 'failed') {
    return (
      <div className="stack tight">
        <p className="muted">
          That didn't work, so here's how by hand: in the desktop's keyboard settings, under Input Sources, click +, then add{' '}
          <strong>Mivona Dictation</strong>. You won't need to switch to it.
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
