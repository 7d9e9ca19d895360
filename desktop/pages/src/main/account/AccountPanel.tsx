// The account panel of Settings: who is signed in and "Sign out", or sign-in with a code sent
// by e-mail (the e-mail step, then the code step). Every action is busy while it runs and
// shows its failure as the panel's error.

import { useEffect, useRef, useState } from 'react';
import { api } from '../../shared/api';
import { errorText } from '../../shared/errors';
import type { Account } from '../../shared/types';
import { SIGNUP_SITE, SIGNUP_URL, displayName, isBlank, panelLine, thisRunOnly } from './account-logic';

export function AccountPanel({ account }: { account: Account | undefined }) {
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [codeSent, setCodeSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const codeField = useRef<HTMLInputElement>(null);

  // The code field takes the focus once it can: it is disabled while the code is being sent.
  useEffect(() => {
    if (codeSent && !busy) codeField.current?.focus();
  }, [codeSent, busy]);

  if (!account) return null;

  const run = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (account.state === 'signedIn') {
    const user = account.user;
    const line = panelLine(user);
    return (
      <div className="stack account-panel">
        <div className="row spread">
          <div>
            <strong>{user ? displayName(user) : 'Signed in'}</strong>
            {line && <p className="muted">{line}</p>}
          </div>
          <button className="btn" disabled={busy} onClick={() => run(() => api.signOut())}>Sign out</button>
        </div>
        {thisRunOnly(account) && (
          <p className="muted" role="note">
            This computer has no keyring to keep your sign-in, so it lasts until Mivona quits.
          </p>
        )}
        {error && <p className="error" role="alert">{error}</p>}
      </div>
    );
  }

  const sendCode = () =>
    run(async () => {
      await api.sendSignInCode(email);
      setCode('');
      setCodeSent(true);
    });
  const signIn = () =>
    run(async () => {
      await api.signInWithCode(email, code);
      setCodeSent(false);
      setCode('');
    });

  return (
    <div className="stack account-panel">
      <p className="muted">
        Optional. Dictation and recording work on this computer without an account. Signing in will let you upload
        recordings and get AI notes.
      </p>
      {!codeSent ? (
        <form className="row" onSubmit={(e) => {
          e.preventDefault();
          if (!isBlank(email) && !busy) sendCode();
        }}>
          <input className="text-input" type="email" aria-label="Email" placeholder="you@example.com" value={email}
            disabled={busy} onChange={(e) => setEmail(e.target.value)} />
          <button className="btn primary" type="submit" disabled={busy || isBlank(email)}>
            {busy ? 'Sending…' : 'Email me a code'}
          </button>
        </form>
      ) : (
        <>
          <p>
            If <strong>{email.trim()}</strong> has a Mivona account, a sign-in code is on its way.
          </p>
          <form className="row" onSubmit={(e) => {
            e.preventDefault();
            if (!isBlank(code) && !busy) signIn();
          }}>
            <input ref={codeField} className="text-input narrow" aria-label="Code" placeholder="Code" value={code}
              autoComplete="one-time-code" spellCheck={false} disabled={busy} onChange={(e) => setCode(e.target.value)} />
            <button className="btn primary" type="submit" disabled={busy || isBlank(code)}>
              {busy ? 'Signing in…' : 'Sign in'}
            </button>
          </form>
          <div className="row">
            <button className="link" type="button" disabled={busy} onClick={sendCode}>Send a new code</button>
            <button className="link" type="button" disabled={busy} onClick={() => {
              setCodeSent(false);
              setCode('');
              setError('');
            }}>Use another email</button>
          </div>
        </>
      )}
      {error && <p className="error" role="alert">{error}</p>}
      <p className="muted">
        No account yet?{' '}
        <button className="link" type="button" onClick={() => api.openUrl(SIGNUP_URL).catch(() => {})}>
          Create one on {SIGNUP_SITE}
        </button>
      </p>
    </div>
  );
}
