// Small form controls shared by the onboarding screen and the settings section.

import type { ReactNode } from 'react';

export function Switch({ label, checked, onChange, hideLabel = false }: {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  hideLabel?: boolean;
}) {
  return (
    <label className="switch">
      {!hideLabel && <span className="label">{label}</span>}
      <input type="checkbox" role="switch" aria-label={hideLabel ? label : undefined} checked={checked}
        onChange={(e) => onChange(e.target.checked)} />
      <span className="track" />
    </label>
  );
}

// A toggle row of the settings: the caption, an optional note below it, the switch on the right.
export function ToggleRow({ label, note, checked, onChange }: {
  label: string;
  note?: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <div className="toggle-row">
      <div className="toggle-text">
        <span className="label">{label}</span>
        {note && <p className="muted note">{note}</p>}
      </div>
      <Switch label={label} checked={checked} onChange={onChange} hideLabel />
    </div>
  );
}

export function CheckBox({ label, note, checked, onChange }: {
  label: string;
  note?: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>
        <span className="label">{label}</span>
        {note && <span className={`muted note${inline(note) ? '' : ' block'}`}>{note}</span>}
      </span>
    </label>
  );
}

// A note written with a leading space runs on after its label; any other sits below it.
const inline = (note: ReactNode) => typeof note === 'string' && note.startsWith(' ');
