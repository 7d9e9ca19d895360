// The Recordings section: every recording the store holds (meetings, notes, dictations and
// uploads) in a filtered list beside the transcript of the one selected. The list follows the
// core through `recording` and `recordings-changed`; the transcript view follows its recording
// through `recording-utterance` and `recordings-changed`.

import { useEffect, useRef, useState } from 'react';
import { api } from '../shared/api';
import { useEvent } from '../shared/events';
import {
  FILTERS, duration, emptyListText, filtered, isActive, metaLine, onlyOwnSide, plainText, selectedOf, shareDocument,
  sourceLine, sourceTooltip, speakerNames, withUtterance,
  type Filter, type RecordingInfo, type RecordingStatus, type Utterance,
} from './recordings-logic';
import { SendControl } from './SendControl';
import { ShareMenu } from './ShareMenu';
import { plainText as documentText } from './transcript';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

interface Props {
  welcome: boolean;
  onDismissWelcome: () => void;
}

export function Recordings({ welcome, onDismissWelcome }: Props) {
  const [status, setStatus] = useState<RecordingStatus>();
  const [list, setList] = useState<RecordingInfo[]>();
  const [filter, setFilter] = useState<Filter>('all');
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  const reload = () => {
    api.getRecordings().then((l) => alive.current && setList(l as RecordingInfo[]), (e) => alive.current && setError(errorText(e)));
  };
  const onStatus = (s: RecordingStatus) => {
    setStatus(s);
    if (s.active.length > 0) setChosen(s.active[s.active.length - 1].id);
    reload();
  };

  useEffect(() => {
    alive.current = true;
    api.getRecordingStatus().then((s) => alive.current && onStatus(s as RecordingStatus), () => reload());
    return () => {
      alive.current = false;
    };
  }, []);
  useEvent<RecordingStatus>('recording', onStatus);
  useEvent<null>('recordings-changed', reload);

  const all = list ?? [];
  const shown = filtered(all, filter);
  const selected = list ? selectedOf(all, shown, chosen) : undefined;
  const live = !!selected && (isActive(status, selected.id) || status?.transcribing[selected.id] !== undefined);

  return (
    <div className="section-page recordings-page">
      <h1 className="page-heading">Recordings</h1>
      <div className="recordings">
        <aside className="recordings-side">
          {error && <p className="error small" role="alert">{error}</p>}
          <div className="filters" role="group" aria-label="Show">
            {FILTERS.map((f) => (
              <button key={f.id} className={`filter${filter === f.id ? ' selected' : ''}`} aria-pressed={filter === f.id}
                onClick={() => setFilter(f.id)}>
                {f.caption}
              </button>
            ))}
          </div>
          {list && shown.length === 0 && <p className="muted empty-note">{emptyListText(all)}</p>}
          <ul className="recording-list">
            {shown.map((r) => (
              <li key={r.id}>
                <button className={`recording-item${selected?.id === r.id ? ' selected' : ''}`}
                  aria-current={selected?.id === r.id ? 'true' : undefined} onClick={() => setChosen(r.id)}>
                  <span className="recording-title">
                    {isActive(status, r.id) && <span className="live-dot" aria-label="recording" />}
                    {r.title}
                  </span>
                  <span className="muted small">{metaLine(r, all, status)}</span>
                  {r.output && <span className="recording-preview small">{r.output}</span>}
                </button>
              </li>
            ))}
          </ul>
        </aside>
        <section className="recordings-detail">
          {welcome && (
            <div className="callout">
              <p>
                <strong>You're all set.</strong> Dictate anywhere with your shortcut. Everything you say shows up here.
                Mivona keeps running in the tray when you close this window.
              </p>
              <button className="icon-button" aria-label="Dismiss" onClick={onDismissWelcome}>✕</button>
            </div>
          )}
          {selected && (
            <TranscriptView key={selected.id} rec={selected} meta={metaLine(selected, all, status)} live={live}
              running={isActive(status, selected.id)} />
          )}
          {list && !selected && (
            <div className="card placeholder stack">
              <h2>Nothing transcribed yet</h2>
              <p className="muted">
                Dictate with your shortcut, start a voice note, or record a meeting. Mivona also notices calls in Zoom,
                Teams, Meet, Slack and others. It's all transcribed on this computer.
              </p>
            </div>
          )}
        </section>
      </div>
    </div>
  );
}

function TranscriptView({ rec, meta, live, running }: { rec: RecordingInfo; meta: string; live: boolean; running: boolean }) {
  const [utterances, setUtterances] = useState<Utterance[]>();
  const [voices, setVoices] = useState<Record<string, number>>({});
  const [error, setError] = useState<string | null>(null);
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);

  const load = () => {
    api.getRecordingTranscript(rec.id).then((u) => setUtterances(u as Utterance[]), (e) => setError(errorText(e)));
  };
  useEffect(load, [rec.id]);

  useEvent<{ id: string; utterance: Utterance; voice: number | null }>('recording-utterance', (p) => {
    if (p.id !== rec.id) return;
    setUtterances((list) => withUtterance(list ?? [], p.utterance));
    if (p.voice !== null && p.voice !== undefined) setVoices((v) => ({ ...v, [p.utterance.id]: p.voice as number }));
  });
  useEvent<null>('recordings-changed', () => {
    setVoices({});
    load();
  });

  useEffect(() => {
    if (!menu) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !menuRef.current?.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener('mousedown', close);
    document.addEventListener('keydown', close);
    return () => {
      document.removeEventListener('mousedown', close);
      document.removeEventListener('keydown', close);
    };
  }, [menu]);

  const showFolder = async () => {
    setMenu(false);
    setError(null);
    try {
      await api.openRecordingFolder(rec.id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const again = async () => {
    setMenu(false);
    setError(null);
    try {
      await api.transcribeAgain(rec.id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const lines = utterances ?? [];
  const multiTrack = rec.tracks.length > 1;
  const names = speakerNames(rec, lines, voices);
  const source = sourceLine(rec);
  const typed = rec.kind === 'dictation' && rec.output != null && utterances !== undefined && rec.output.trim() !== plainText(lines);

  return (
    <article className="transcript card">
      <header className="transcript-head">
        <div>
          <h2>{rec.title}</h2>
          <p className="muted small">{meta}</p>
        </div>
        <div className="transcript-actions">
          {!running && !live && rec.kind !== 'dictation' && (
            <SendControl id={rec.id} stored={rec.note} transcript={documentText(shareDocument(rec, lines, names))} />
          )}
          {!running && <ShareMenu document={shareDocument(rec, lines, names)} onError={setError} />}
          <div className="menu-anchor" ref={menuRef}>
            <button className="icon-button" aria-label="More" aria-expanded={menu} onClick={() => setMenu(!menu)}>•••</button>
            {menu && (
              <div className="menu" role="menu">
                {!live && (
                  <button role="menuitem" onClick={again}
                    title="Transcribe it again from its audio, with the current models (replaces the transcript; names stay with whoever said the same things)">
                    Transcribe again
                  </button>
                )}
                <button role="menuitem" onClick={showFolder}>Show audio in the file manager</button>
              </div>
            )}
          </div>
        </div>
      </header>
      {error && <p className="error small" role="alert">{error}</p>}
      {utterances !== undefined && lines.length === 0 && <p className="muted">{live ? 'Listening…' : 'Nothing was said.'}</p>}
      {lines.length > 0 && (
        <ol className="utterances">
          {lines.map((u, i) => {
            const turn = i === 0 || names[i] !== names[i - 1];
            return (
              <li key={u.id} className={`utterance track-${u.speaker}${turn ? ' turn' : ''}`}>
                {multiTrack && turn && <strong className="speaker">{names[i]}</strong>}
                <span className="at muted small">{duration(u.startMs)}</span>
                <span className="utterance-text">{u.text}</span>
              </li>
            );
          })}
        </ol>
      )}
      {source && rec.source && <p className="source-line muted small" title={sourceTooltip(rec.source)}>{source}</p>}
      {!live && typed && (
        <footer className="transcript-foot">
          <span className="muted">Typed:</span> {rec.output}
        </footer>
      )}
      {onlyOwnSide(rec, live) && (
        <footer className="transcript-foot muted">Only your side was recorded.</footer>
      )}
    </article>
  );
}
