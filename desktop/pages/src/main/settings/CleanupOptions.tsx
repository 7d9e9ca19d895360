// Clean-up with the on-device language model: offered only where the machine has one.

import { useEffect, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import type { CleanupMode, CleanupStatus } from '../../shared/types';
import { CheckBox } from '../common/controls';

interface Props {
  cleanup: CleanupMode;
  context: boolean;
  onCleanup: (mode: CleanupMode) => void;
  onContext: (on: boolean) => void;
}

// The helper's reason goes on after a colon, as the end of one sentence.
export function clause(reason: string | null | undefined): string {
  return reason ? reason.charAt(0).toLowerCase() + reason.slice(1) : '';
}

export function CleanupOptions({ cleanup, context, onCleanup, onContext }: Props) {
  const [status, setStatus] = useState<CleanupStatus>();
  // The core tells every page once the helper has answered (its first answer can come after
  // the call below gave up on it).
  useEvent<CleanupStatus>('cleanup-status', setStatus);
  useEffect(() => {
    let live = true;
    api.getCleanupStatus().then((s) => live && setStatus(s), () => {});
    return () => {
      live = false;
    };
  }, []);

  if (!status) return <p className="muted">Checking for an on-device model…</p>;
  if (!status.available) {
    return <p className="muted">Cleanup uses the system's on-device language model, which isn't available: {clause(status.reason)}</p>;
  }
  return (
    <>
      <CheckBox label="Clean up with the on-device language model" checked={cleanup === 'auto'}
        onChange={(on) => onCleanup(on ? 'auto' : 'off')}
        note="Fixes misheard words and filler when you finish. Runs on this computer; adds about a second." />
      <CheckBox label="Use what's around the cursor" checked={context} onChange={onContext}
        note="The app and window name and the nearby text in the field you're dictating into, so names come out right and your vocabulary learns new ones. Never password fields; never leaves your computer." />
    </>
  );
}
