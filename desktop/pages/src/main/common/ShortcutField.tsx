// The control that records a keyboard shortcut. While it captures, the program's global
// shortcuts are suspended so the keys reach the page; they are resumed whenever capturing
// ends, also when the field goes away.

import { useEffect, useRef, useState } from 'react';
import { api } from '../../shared/api';
import { captureStep, conflictNote, displayAccelerator, sameAccelerator } from '../../shared/shortcut';

export interface OtherShortcut {
  accelerator: string;
  name: string;
}

interface Props {
  value: string;
  other?: OtherShortcut;
  onChange: (accelerator: string) => void;
  onError: (message: string) => void;
}

export function ShortcutField({ value, other, onChange, onError }: Props) {
  const [capturing, setCapturing] = useState(false);
  const [owner, setOwner] = useState<string | null>(null);
  const callbacks = useRef({ onChange, onError });
  callbacks.current = { onChange, onError };

  useEffect(() => {
    if (!capturing) return;
    api.suspendShortcut().catch(() => {});
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = captureStep(e);
      if (step.kind === 'cancel') setCapturing(false);
      else if (step.kind === 'error') callbacks.current.onError(step.message);
      else if (step.kind === 'record') {
        callbacks.current.onChange(step.accelerator);
        setCapturing(false);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      api.resumeShortcut().catch(() => {});
    };
  }, [capturing]);

  const otherAccelerator = other?.accelerator;
  const otherName = other?.name;
  useEffect(() => {
    let current = true;
    setOwner(null);
    if (otherAccelerator !== undefined && sameAccelerator(value, otherAccelerator)) {
      setOwner(`Mivona's ${otherName}`);
    } else {
      api.checkShortcut(value).then(
        (who) => current && setOwner(who ?? null),
        () => current && setOwner(null),
      );
    }
    return () => {
      current = false;
    };
  }, [value, otherAccelerator, otherName]);

  return (
    <div className="shortcut-field">
      <button type="button" className={`shortcut-button${capturing ? ' capturing' : ''}`}
        onClick={() => {
          if (capturing) setCapturing(false);
          else {
            onError('');
            setCapturing(true);
          }
        }}>
        {capturing ? 'Press keys…' : displayAccelerator(value)}
      </button>
      {!capturing && owner && <span className="conflict">{conflictNote(value, owner)}</span>}
    </div>
  );
}
