// The voice-command editor: the stored list completed with the built-in commands. Any change
// stores the whole merged list, so after the first edit the stored list holds the built-ins too.

import { mergeVoiceCommands } from '../../shared/voice-commands';
import type { VoiceCommand } from '../../shared/types';

interface Props {
  stored: VoiceCommand[] | null;
  onChange: (commands: VoiceCommand[] | null) => void;
}

export function VoiceCommandEditor({ stored, onChange }: Props) {
  const list = mergeVoiceCommands(stored);
  const replace = (i: number, next: VoiceCommand) => onChange(list.map((c, j) => (j === i ? next : c)));

  return (
    <div className="stack">
      <p className="muted">Say these between phrases. Punctuation is added automatically, so these are for when you want it exactly.</p>
      <ul className="voice-commands">
        {list.map((c, i) => (
          <li key={c.id ?? `own-${i}`} className="voice-command">
            <input type="checkbox" aria-label="Enabled" checked={c.enabled}
              onChange={(e) => replace(i, { ...c, enabled: e.target.checked })} />
            <input className="text-input say" placeholder="Say…" value={c.say} onChange={(e) => replace(i, { ...c, say: e.target.value })} />
            <span className="muted arrow">→</span>
            <Does command={c} onText={(text) => replace(i, { ...c, does: 'insert', text })} />
            {c.id == null ? (
              <button className="icon-button" aria-label="Remove" onClick={() => onChange(list.filter((_, j) => j !== i))}>✕</button>
            ) : (
              <span className="icon-spacer" />
            )}
          </li>
        ))}
      </ul>
      <div className="row">
        <button className="btn" onClick={() => onChange([...list, { say: '', enabled: true, does: 'insert', text: '' }])}>
          Add command
        </button>
        {stored != null && <button className="link" onClick={() => onChange(null)}>Restore defaults</button>}
      </div>
    </div>
  );
}

function Does({ command, onText }: { command: VoiceCommand; onText: (text: string) => void }) {
  switch (command.does) {
    case 'scratchThat':
      return <span className="does">Deletes the last phrase</span>;
    case 'submit':
      return <span className="does">Presses Enter, at the end</span>;
    case 'listItem':
      return <span className="does">{command.style === 'bullet' ? 'Bulleted item' : 'Numbered item'}</span>;
    case 'insert':
      if (command.text === '\n') return <span className="does">Line break</span>;
      if (command.text === '\n\n') return <span className="does">Paragraph break</span>;
      return <input className="text-input does" placeholder="Type…" value={command.text} onChange={(e) => onText(e.target.value)} />;
  }
}
