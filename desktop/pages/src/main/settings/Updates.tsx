// The Updates card: the running version, the update state as the core reports it, the
// check or restart button and the beta channel.

import { useEffect, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import { appVersion } from '../../shared/framework';
import type { UpdateChannel, UpdateStatus } from '../../shared/types';
import { CheckBox } from '../common/controls';

export function UpdatesSection({ channel, onChannel }: { channel: UpdateChannel; onChannel: (c: UpdateChannel) => void }) {
  const [status, setStatus] = useState<UpdateStatus>();
  const [version, setVersion] = useState('');

  useEffect(() => {
    let live = true;
    appVersion().then((v) => live && setVersion(v), () => {});
    api.getUpdateStatus().then((s) => live && setStatus((now) => now ?? s), () => {});
    return () => {
      live = false;
    };
  }, []);
  useEvent<UpdateStatus>('update', setStatus);

  if (!status) return null;
  const title = `Mivona ${version}`;
  return (
    <section className="card stack">
      <h2>Updates</h2>
      {status.state === 'unavailable' ? (
        <p>{title}. This build doesn't update itself.</p>
      ) : (
        <>
          <div className="row spread">
            <div className="row">
              <span className="label">{title}</span>
              <StatusText status={status} />
            </div>
            {status.state === 'ready' ? (
              <button className="btn primary" onClick={() => api.restartToUpdate().catch(() => {})}>Restart</button>
            ) : (
              <button className="btn" disabled={status.state === 'checking' || status.state === 'downloading'}
                onClick={() => api.checkForUpdates().catch(() => {})}>
                Check now
              </button>
            )}
          </div>
          <CheckBox label="Get beta versions" note=" Try new features early. Betas can be rough." checked={channel === 'beta'}
            onChange={(on) => onChannel(on ? 'beta' : 'stable')} />
        </>
      )}
    </section>
  );
}

function StatusText({ status }: { status: UpdateStatus }) {
  switch (status.state) {
    case 'downloading':
      return <span className="muted">Downloading {status.version}…</span>;
    case 'ready':
      return <span className="muted">{status.version} is ready</span>;
    case 'failed':
      return <span className="error" title={status.message}>Couldn't check for updates. Check your connection and try again.</span>;
    case 'checking':
      return <span className="muted">Checking…</span>;
    case 'upToDate':
      return <span className="muted">Up to date</span>;
    default:
      return null;
  }
}
