// The onboarding screen: shown while set-up is incomplete. Walks through microphone access,
// accessibility trust and the speech model, lets the user pick the dictation shortcut and the
// login item, and ends with `finish_onboarding`. The root's poll brings the steps up to date.

import { useEffect, useState, type ReactNode } from 'react';
import { api } from '../../shared/api';
import { displayAccelerator } from '../../shared/shortcut';
import type { SetupStatus } from '../../shared/types';
import { CheckIcon } from '../common/icons';
import { Logo } from '../common/Logo';
import { ShortcutField } from '../common/ShortcutField';
import { Switch } from '../common/controls';
import './onboarding.css';

export interface Progress {
  microphone: boolean;
  accessibility: boolean;
  model: boolean;
  all: boolean;
}

export function progressOf(setup: SetupStatus): Progress {
  const microphone = setup.microphone === 'granted';
  const accessibility = setup.accessibility === 'granted';
  const model = setup.model.state === 'loading' || setup.model.state === 'ready';
  return { microphone, accessibility, model, all: microphone && accessibility && model };
}

// The line under the heading. A returning user is told what went missing: a permission taken
// back in the system settings, or only the speech model.
export function headerLine(onboarded: boolean, done: Progress): string {
  if (!onboarded) return 'Dictate anywhere on your desktop. Everything runs on this computer.';
  if (done.microphone && done.accessibility && !done.model) {
    return 'The speech model is missing. Download it again to keep dictating.';
  }
  return 'Something changed in the system settings. Turn these back on to keep dictating.';
}

interface Props {
  setup: SetupStatus;
  notice?: ReactNode; // shown below the heading
  onDone: () => void;
}

export function Onboarding({ setup, notice, onDone }: Props) {
  const [launchAtLogin, setLaunchAtLogin] = useState(true);
  const [shortcut, setShortcut] = useState('Alt+Space');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const done = progressOf(setup);
  const onboarded = setup.onboarded;

  useEffect(() => {
    api.getSettings().then((s) => {
      setShortcut(s.shortcut);
      setLaunchAtLogin(s.launchAtLogin);
    }, () => {});
    if (setup.model.state === 'missing' || setup.model.state === 'error') api.downloadModel().catch(() => {});
    // Only on arrival: later model states are the user's to act on.
  }, []);

  const allowMicrophone = async () => {
    if (setup.microphone === 'denied') {
      await api.openPrivacySettings('microphone').catch(() => {});
      return;
    }
    const answer = await api.requestMicrophone().catch(() => null);
    if (answer === 'denied') await api.openPrivacySettings('microphone').catch(() => {});
  };

  const allowAccessibility = async () => {
    const trusted = await api.requestAccessibility().catch(() => null);
    if (trusted === false) await api.openPrivacySettings('accessibility').catch(() => {});
  };

  const download = () => {
    api.downloadModel().catch(() => {});
  };

  const finish = async () => {
    setError('');
    setBusy(true);
    try {
      await api.finishOnboarding(launchAtLogin, shortcut);
      onDone();
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };

  const model = setup.model;
  let modelAction: ReactNode = null;
  if (model.state === 'downloading') {
    const percent = Math.round(model.progress * 100);
    modelAction = (
      <div className="row">
        <div className="progress" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <div style={{ width: `${Math.max(0, Math.min(100, model.progress * 100))}%` }} />
        </div>
        <span className="muted percent">{percent}%</span>
        <button className="btn" onClick={() => api.cancelDownload().catch(() => {})}>Cancel</button>
      </div>
    );
  } else if (model.state === 'verifying') {
    modelAction = <span className="muted">Verifying…</span>;
  } else if (model.state === 'missing') {
    modelAction = <button className="btn primary" onClick={download}>Download</button>;
  } else if (model.state === 'error') {
    modelAction = <button className="btn primary" onClick={download}>Retry</button>;
  }

  return (
    <div className="onboarding">
      <header className="onboarding-header">
        <Logo size={44} />
        <h1>{onboarded ? 'Mivona needs a few things' : 'Welcome to Mivona'}</h1>
        <p className="muted">{headerLine(onboarded, done)}</p>
      </header>
      {notice}
      <ol className="steps">
        <Step title="Microphone" description="So Mivona can hear you while you hold the shortcut." done={done.microphone}
          extra={!done.microphone && setup.microphone === 'denied' && (
            <p className="muted hint">
              Turn on Mivona under Privacy → Microphone in the system settings. The system may ask you to reopen the app.
            </p>
          )}>
          {!done.microphone && (
            <button className="btn primary" onClick={allowMicrophone}>
              {setup.microphone === 'denied' ? 'Open Settings' : 'Allow'}
            </button>
          )}
        </Step>
        <Step title="Accessibility" description="So Mivona can type your words into whatever app you're using."
          done={done.accessibility}>
          {!done.accessibility && <button className="btn primary" onClick={allowAccessibility}>Allow</button>}
        </Step>
        <Step title="Speech model" description="Parakeet v3, about 670 MB. Your voice never leaves this computer."
          done={done.model} extra={model.state === 'error' && <p className="error">{model.message}</p>}>
          {modelAction}
        </Step>
        <Step title="Shortcut" description="Hold to talk, release to insert. Or tap to start and tap again to finish." done>
          <ShortcutField value={shortcut} onChange={setShortcut} onError={setError} />
        </Step>
        <Step title="Launch at login" description="Keep dictation one keystroke away, always." done>
          <Switch label="Launch at login" checked={launchAtLogin} onChange={setLaunchAtLogin} hideLabel />
        </Step>
      </ol>
      <footer className="onboarding-footer">
        <p className={error ? 'error' : 'muted'}>
          {error ||
            (done.all
              ? `You're set. Press ${displayAccelerator(shortcut)} anywhere to dictate.`
              : 'Finish the steps above to start dictating.')}
        </p>
        <button className="btn primary" disabled={!done.all || busy} onClick={finish}>
          {onboarded ? 'Done' : 'Start dictating'}
        </button>
      </footer>
    </div>
  );
}

function Step({ title, description, done, extra, children }: {
  title: string;
  description: string;
  done: boolean;
  extra?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <li className={`step${done ? ' done' : ''}`}>
      <span className="step-mark">{done ? <CheckIcon /> : null}</span>
      <div className="step-body">
        <strong>{title}</strong>
        <p className="muted">{description}</p>
        {extra}
      </div>
      <div className="step-action">{children}</div>
    </li>
  );
}
