// The Settings section: every control edits the copy of the settings record, and the copy is
// saved automatically: at once for most controls, 600 ms after the last change for typed
// text. A save that the core refuses shows its message and puts the refused shortcut or
// login item back to what is in force.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import { appName as askAppName } from '../../shared/framework';
import type { Account, DictationStatus, Settings, SetupStatus } from '../../shared/types';
import { CleanupOptions } from './CleanupOptions';
import { CheckBox, ToggleRow } from '../common/controls';
import { InputMethodSetup } from './InputMethodSetup';
import { AccountPanel } from '../account/AccountPanel';
import { afterFailedSave, layerOn, SAVED_NOTE_MS, saveDelay, withLearnedWords } from './settings-logic';
import { ShortcutField } from '../common/ShortcutField';
import { UpdatesSection } from './Updates';
import { VoiceCommandEditor } from './VoiceCommandEditor';
import './settings.css';

interface Props {
  setup: SetupStatus;
  dictation: DictationStatus;
  account: Account | undefined;
}

export function SettingsSection({ setup, dictation, account }: Props) {
  const [edited, setEdited] = useState<Settings>();
  const [saved, setSaved] = useState<Settings>();
  const [error, setError] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [name, setName] = useState('Mivona');
  const pending = useRef<ReturnType<typeof setTimeout>>(undefined);
  const savedNote = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useRef(true);
  const savedRef = useRef<Settings>(undefined);
  savedRef.current = saved;

  useEffect(() => {
    alive.current = true;
    askAppName().then((n) => alive.current && n && setName(n), () => {});
    api.getSettings().then((s) => {
      if (!alive.current) return;
      setEdited(s);
      setSaved(s);
    }, () => {});
    return () => {
      alive.current = false;
      clearTimeout(savedNote.current);
    };
  }, []);

  const save = useCallback(async (copy: Settings) => {
    setError('');
    try {
      await api.saveSettings(copy);
      setSaved(copy);
      setConfirmation('Saved');
      clearTimeout(savedNote.current);
      savedNote.current = setTimeout(() => setConfirmation(''), SAVED_NOTE_MS);
    } catch (e) {
      setError(String(e));
      const inForce = savedRef.current;
      if (inForce) setEdited((now) => (now ? afterFailedSave(now, inForce) : now));
    }
  }, []);

  // Whenever the copy and the saved settings differ, the pending save is replaced by a new
  // one. It is not cancelled when the section closes: a change made just before still lands.
  useEffect(() => {
    clearTimeout(pending.current);
    pending.current = undefined;
    if (!edited || !saved) return;
    const delay = saveDelay(edited, saved);
    if (delay === null) return;
    if (delay === 0) void save(edited);
    else pending.current = setTimeout(() => void save(edited), delay);
  }, [edited, saved, save]);

  useEvent<string>('custom-words', (words) => {
    if (!edited || !saved) return;
    const next = withLearnedWords(edited, saved, words);
    setSaved(next.saved);
    setEdited(next.edited);
  });

  if (!edited || !saved) return null;
  const change = (patch: Partial<Settings>) => setEdited((s) => (s ? { ...s, ...patch } : s));
  const admin = account?.state === 'signedIn' && account.user?.admin === true;

  return (
    <div className="section-page settings">
      <header>
        <h1 className="page-heading">Settings</h1>
        <p className="muted">{name} on this computer.</p>
      </header>

      <Card title="Account">
        <AccountPanel account={account} />
      </Card>

      <Card title="General">
        <div className="field">
          <label className="label" htmlFor="appearance">Appearance</label>
          <select id="appearance" className="text-input narrow" value={edited.appearance}
            onChange={(e) => change({ appearance: e.target.value as Settings['appearance'] })}>
            <option value="auto">Automatic (follow the system)</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </div>
        <ToggleRow label="Launch at login" checked={edited.launchAtLogin} onChange={(v) => change({ launchAtLogin: v })} />
        <ToggleRow label="Play sounds" checked={edited.sounds} onChange={(v) => change({ sounds: v })} />
        <ToggleRow label="Show the dictation shortcut at the bottom of the screen while typing" checked={edited.dictationHint}
          onChange={(v) => change({ dictationHint: v })} />
        <ToggleRow label="Share usage and crash reports" checked={edited.shareUsage} onChange={(v) => change({ shareUsage: v })}
          note="Helps us fix crashes and see which features get used. Never includes your audio, transcripts, notes or vocabulary." />
      </Card>

      <UpdatesSection channel={edited.updateChannel} onChannel={(updateChannel) => change({ updateChannel })} />

      <h2 className="group-heading">Dictation</h2>

      <Card title="Shortcuts">
        <div className="shortcut-row">
          <ShortcutField value={edited.shortcut} other={{ accelerator: edited.transcribeShortcut, name: 'transcribe' }}
            onChange={(shortcut) => change({ shortcut })} onError={setError} />
          <p className="explanation">
            <strong>Dictate.</strong> Hold to talk, release to insert. Or tap once to start and again to finish.{' '}
            <kbd>Esc</kbd> cancels.
          </p>
        </div>
        <div className="shortcut-row">
          <ShortcutField value={edited.transcribeShortcut} other={{ accelerator: edited.shortcut, name: 'dictation' }}
            onChange={(transcribeShortcut) => change({ transcribeShortcut })} onError={setError} />
          <p className="explanation">
            <strong>Transcribe.</strong> Tap to start a voice note and again to stop. On a call, it records the meeting;
            during one, it takes a note that stays out of the meeting.
          </p>
        </div>
      </Card>

      <Card title="Inserting text">
        <div className="radio-group" role="radiogroup">
          {INSERTION_MODES.map((m) => (
            <label key={m.value} className="check radio">
              <input type="radio" name="insertion" value={m.value} checked={edited.insertion === m.value}
                onChange={() => change({ insertion: m.value })} />
              <span>
                <span className="label">{m.caption}</span>
                <span className="muted note block">{m.description}</span>
              </span>
            </label>
          ))}
        </div>
        {edited.insertion === 'floating' && (
          <CheckBox label="Restore clipboard after pasting" note=" Puts back what you'd copied once the text is in."
            checked={edited.restoreClipboard} onChange={(v) => change({ restoreClipboard: v })} />
        )}
        {edited.insertion === 'inPlace' && setup.inputMethod === 'enabled' && (
          <CheckBox label="Keep Mivona as the input source"
            note=" Typing works exactly the same, and dictation starts without switching input sources. Off: Mivona switches in for each dictation and back after."
            checked={edited.keepInputMethod} onChange={(v) => change({ keepInputMethod: v })} />
        )}
        {edited.insertion === 'inPlace' && setup.inputMethod === 'disabled' && (
          <div className="stack tight">
            <p className="muted">Until the Mivona input method is on, phrases are typed as you pause.</p>
            <InputMethodSetup />
          </div>
        )}
      </Card>

      <Card title="Vocabulary">
        <p className="muted">
          Names and terms to spell your way, separated by commas. Mivona adds ones it keeps seeing around your cursor;
          remove any you don't want and they won't come back.
        </p>
        <textarea className="text-input" rows={3} aria-label="Custom words" placeholder="Mivona, Siobhan, kubectl"
          value={edited.customWords} onChange={(e) => change({ customWords: e.target.value })} />
      </Card>

      <Card title="Refinement">
        {REFINEMENT_LAYERS.map((l) => (
          <CheckBox key={l.key} label={l.caption} note={l.description} checked={layerOn(edited.refine, l.key)}
            onChange={(v) => change({ refine: { ...edited.refine, [l.key]: v } })} />
        ))}
        <CleanupOptions cleanup={edited.cleanup} context={edited.cleanupContext}
          onCleanup={(cleanup) => change({ cleanup })} onContext={(cleanupContext) => change({ cleanupContext })} />
      </Card>

      <Card title="Voice commands">
        <VoiceCommandEditor stored={edited.voiceCommands} onChange={(voiceCommands) => change({ voiceCommands })} />
      </Card>

      <h2 className="group-heading">Recordings</h2>

      <Card title="Meetings">
        <div className="field">
          <label className="label" htmlFor="meetings">When a meeting starts</label>
          <select id="meetings" className="text-input narrow" value={edited.meetingDetection}
            onChange={(e) => change({ meetingDetection: e.target.value as Settings['meetingDetection'] })}>
            <option value="ask">Ask whether to record it</option>
            <option value="auto">Record it automatically</option>
            <option value="off">Do nothing</option>
          </select>
        </div>
        <p className="muted">
          A meeting is a call app (Zoom, Teams, Meet in a browser, Slack…) using your microphone. Recordings capture
          everyone, are transcribed as they go, and stay on this computer. Start one by hand, or a voice note, from the tray
          or the Recordings section.
        </p>
      </Card>

      {admin && (
        <>
          <h2 className="group-heading">Admin</h2>
          <Card title="Speech model">
            <p>Parakeet v3 · on this computer</p>
            <ModelState setup={setup} />
          </Card>
        </>
      )}

      <footer className="settings-footer">
        <span className="footer-message">
          <FooterMessage error={error} dictation={dictation} />
        </span>
        <span className="muted saved">{confirmation}</span>
      </footer>
    </div>
  );
}

const INSERTION_MODES: { value: Settings['insertion']; caption: string; description: string }[] = [
  { value: 'floating', caption: 'Floating window', description: 'Everything shows in a bubble and is pasted when you finish. Recommended.' },
  { value: 'typing', caption: 'Type as I speak', description: "Each phrase is typed when you pause; the rest shows in a small bubble." },
  { value: 'inPlace', caption: 'In place (experimental)', description: "Words appear in the field as you speak. Doesn't work in every app." },
];

const REFINEMENT_LAYERS: { key: string; caption: string; description: ReactNode }[] = [
  { key: 'pauses', caption: 'Rejoin sentences split by pauses', description: <em>"I think we. Should go." becomes "I think we should go."</em> },
  { key: 'vocabulary', caption: 'Spell your vocabulary your way', description: <em>"github" becomes "GitHub", from your vocabulary.</em> },
  { key: 'commands', caption: 'Voice commands', description: <em>Say "new line", "scratch that" and the rest (below).</em> },
  { key: 'fit', caption: 'Match the text before the cursor', description: 'No capital when you carry on a sentence.' },
  { key: 'live', caption: 'Show the cleanup as you talk', description: 'Finished sentences are cleaned up in place while you speak, so text you lock in by typing is already clean.' },
];

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card stack">
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function ModelState({ setup }: { setup: SetupStatus }) {
  const m = setup.model;
  if (m.state === 'loading') return <p>Loading…</p>;
  if (m.state === 'ready') return <p>Ready</p>;
  if (m.state === 'error') return <p className="error">Error {m.message}</p>;
  return null;
}

function FooterMessage({ error, dictation }: { error: string; dictation: DictationStatus }) {
  if (error) return <span className="error">{error}</span>;
  if (dictation.state === 'error') return <span className="error">{dictation.message}</span>;
  if (dictation.state === 'done') return <span className="muted">“{dictation.transcript}”</span>;
  return null;
}
