// The send control of a transcript: sends the recording to the user's account, where Mivona
// writes a note from it, follows the send through `note-sending`, and links to the note once
// there is one. Its place is first in the transcript view's header, before the share menu.

import { useEffect, useRef, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import { useAccount } from '../account/account';
import { useDismiss } from '../common/dismiss';
import {
  WEB_SITE, inProgress, linkedNote, preselectedStyle, stageText, type NoteOptions, type Sending,
} from './notes-logic';
import type { SentNote } from '../recordings/recordings-logic';
import './notes.css';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function SendControl({ id, stored, transcript }: {
  id: string;
  stored: SentNote | undefined; // the note the recording keeps
  transcript: string; // the plain-text form, with speaker names on multi-track recordings
}) {
  const account = useAccount();
  const [sending, setSending] = useState<Sending | null>(null);
  const [open, setOpen] = useState(false);
  const [options, setOptions] = useState<NoteOptions>();
  const [style, setStyle] = useState('');
  const [menuError, setMenuError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    setSending(null);
    api.getNoteSends().then((all) => live && setSending((now) => now ?? ((all[id] as Sending | undefined) ?? null)), () => {});
    return () => {
      live = false;
    };
  }, [id]);
  useEvent<{ id: string; sending: Sending }>('note-sending', (p) => {
    if (p.id === id) setSending(p.sending);
  });

  useDismiss(open, root, setOpen);

  if (!account) return null;
  if (account.state === 'signedOut') {
    return (
      <button className="btn" title="Sign in to send recordings to Mivona" onClick={() => api.openSection('settings').catch(() => {})}>
        Send to Mivona
      </button>
    );
  }
  if (sending && inProgress(sending)) {
    return <span className="send-stage muted small" role="status">{stageText(sending)}</span>;
  }

  const note = linkedNote(sending, stored);
  if (note) {
    return (
      <div className="send-control">
        <button className="btn" title={`Opens the note on ${WEB_SITE}`}
          onClick={() => { if (note.url.startsWith('https://')) api.openUrl(note.url).catch(() => {}); }}>
          Open note ↗
        </button>
        {sending?.stage === 'unfinished' && <p className="send-note muted small">{sending.error}</p>}
      </div>
    );
  }

  const failed = sending?.stage === 'failed' ? sending.error : null;
  const toggle = () => {
    const opening = !open;
    setOpen(opening);
    setMenuError(null);
    if (opening && !options) {
      api.getNoteOptions().then(
        (o) => {
          const got = o as NoteOptions;
          setOptions(got);
          setStyle(preselectedStyle(got));
        },
        (e) => setMenuError(errorText(e)),
      );
    }
  };
  const send = async () => {
    if (!options || !style) return;
    try {
      await api.sendToMivona(id, transcript, style, options.defaultLanguage);
      setOpen(false);
    } catch (e) {
      setMenuError(errorText(e));
    }
  };
  const chosen = options?.styles.find((s) => s.id === style);

  return (
    <div className="send-control menu-anchor" ref={root}>
      <button className="btn primary" aria-haspopup="dialog" aria-expanded={open} title={failed ?? undefined} onClick={toggle}>
        {failed ? 'Send again' : 'Send to Mivona'}
      </button>
      {failed && !open && <p className="send-note error small" role="alert">{failed}</p>}
      {open && (
        <div className="menu send-menu" role="dialog" aria-label="Make a note">
          <div className="menu-label">Make a note</div>
          {!options && !menuError && <p className="muted small">Loading your styles…</p>}
          {options && (
            <>
              <label className="send-style">
                <span className="muted small">Style</span>
                <select className="text-input" value={style} onChange={(e) => setStyle(e.target.value)}>
                  {options.styles.map((s) => <option key={s.id} value={s.id}>{s.name}</option>)}
                </select>
              </label>
              {chosen?.description && <p className="small">{chosen.description}</p>}
              <p className="muted small">
                Sends this transcript, with speaker names, and the audio to your account. Mivona writes the note from the
                transcript.
              </p>
              <button className="btn primary" disabled={!style} onClick={() => void send()}>Send</button>
            </>
          )}
          {menuError && <p className="error small" role="alert">{menuError}</p>}
        </div>
      )}
    </div>
  );
}
