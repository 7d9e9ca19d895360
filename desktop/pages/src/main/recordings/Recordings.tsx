// The Recordings section: every recording the store holds (meetings, notes, dictations and
// uploads) in a filtered list beside the transcript of the one selected, and the buttons that
// start a voice note or a meeting or import a media file (by the Upload button or by dropping
// it on the window). The list is read a window at a time as the user scrolls (the first one
// asked beside the status, its first windowful of rows drawn first), and follows the core
// through `recording` (read again when a recording starts or stops) and `recordings-changed`
// (one recording's row, put in its place; null: read again);
// the transcript view follows its recording through `recording-utterance`, `recording-partial`
// and `recordings-changed`, and names and separates its speakers.

import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import { openDialog } from '../../shared/framework';
import { prepareTimes } from '../common/format';
import {
  FILTERS, MEDIA_FILTER, SYSTEM_AUDIO_HINT, WINDOW_ROWS, appended, droppedFile, duration, emptyListText, footerSpeakers,
  isActive, statusIds, titlesOf, windowArgs, withRow,
  metaLine, missesOtherSide, onlyOwnSide, plainText, selectedOf, separateTooltip, shareDocument, sourceLine,
  sourceTooltip, speakerCaption, speakerNames, startActions, titleOf, unreadableText, withUtterance, withoutPartial,
  type Filter, type ListWindow, type Partials, type RecordingChange, type Titles,
  type RecordingInfo, type RecordingStatus, type Speaker, type Utterance,
} from './recordings-logic';
import { useDismiss } from '../common/dismiss';
import { SendControl } from '../notes/SendControl';
import { ShareMenu } from './ShareMenu';
import { plainText as documentText } from './transcript';
import './recordings.css';

// The rows drawn first when the list arrives: a windowful (a row is at least 50 px high); the
// rest of its window follows once those are on the screen. The section often opens as the
// program starts, beside the engine page's start.
const firstRows = () => Math.ceil((typeof window === 'undefined' ? 800 : window.innerHeight) / 50) + 1;
// After the next paint: a frame's callback runs before it, a task set from there after it.
const afterPaint = (run: () => void) => {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => (timer = setTimeout(run, 0))) : undefined;
  if (frame === undefined) timer = setTimeout(run, 0);
  return () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

interface Props {
  welcome: boolean;
  onDismissWelcome: () => void;
}

// Drawn again only when its own state or props change: the dictation's status and the set-up
// record, which the window's root follows, don't change what it shows.
export const Recordings = memo(function Recordings({ welcome, onDismissWelcome }: Props) {
  const [status, setStatus] = useState<RecordingStatus>();
  // The rows loaded so far (a window from the newest on), and the counts the core told.
  const [list, setList] = useState<RecordingInfo[]>();
  const [total, setTotal] = useState(0);
  const [stored, setStored] = useState(0);
  const [during, setDuring] = useState<Titles>({});
  const [filter, setFilter] = useState<Filter>('all');
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // How many of the rows are drawn: a windowful at first, all of them from then on.
  const [drawn, setDrawn] = useState(firstRows);
  const [dragging, setDragging] = useState(false);
  const [importing, setImporting] = useState(false);
  const alive = useRef(true);
  // Answers to an older request than the last reading of the list are dropped.
  const generation = useRef(0);
  // How many rows the user has asked to see (the first window, and one more per scroll to the end).
  const asked = useRef(WINDOW_ROWS);
  const loading = useRef(false);
  const lastStatus = useRef<string | null>(null);
  const clicked = useRef<RecordingInfo | null>(null);
  const listEnd = useRef<HTMLLIElement>(null);
  const current = useRef({ filter, list, total });
  current.current = { filter, list, total };

  const take = (w: ListWindow) => {
    setTotal(w.total);
    setStored(w.stored);
    setDuring((d) => ({ ...d, ...w.during }));
  };
  const reload = (kind: Filter = current.current.filter) => {
    const mine = ++generation.current;
    loading.current = true;
    api.getRecordings(windowArgs(kind, 0, Math.max(asked.current, WINDOW_ROWS))).then((w) => {
      if (!alive.current || mine !== generation.current) return;
      loading.current = false;
      setList(w.rows);
      take(w);
    }, (e) => alive.current && mine === generation.current && ((loading.current = false), setError(errorText(e))));
  };
  const loadMore = () => {
    const { filter: kind, list: rows, total: count } = current.current;
    if (!rows || loading.current || rows.length >= count) return;
    const mine = generation.current;
    loading.current = true;
    asked.current = rows.length + WINDOW_ROWS;
    api.getRecordings(windowArgs(kind, rows.length, WINDOW_ROWS)).then((w) => {
      if (!alive.current || mine !== generation.current) return;
      loading.current = false;
      setList((l) => appended(l ?? [], w.rows));
      take(w);
    }, (e) => alive.current && mine === generation.current && ((loading.current = false), setError(errorText(e))));
  };
  const onStatus = (s: RecordingStatus) => {
    setStatus(s);
    if (s.active.length > 0) setChosen(s.active[s.active.length - 1].id);
    // Starting or stopping a recording writes its row; progress alone changes no row.
    const ids = statusIds(s);
    if (ids !== lastStatus.current) {
      lastStatus.current = ids;
      reload();
    }
  };
  const onChange = (change: RecordingChange | null) => {
    if (!change || typeof change !== 'object' || typeof change.id !== 'string') {
      reload();
      return;
    }
    if (clicked.current?.id === change.id && change.recording) clicked.current = change.recording;
    const { filter: kind, list: rows, total: count } = current.current;
    if (!rows) return;
    const next = withRow(rows, change, kind, count, asked.current);
    setList(next.rows);
    setTotal(count + next.added);
    if (change.recording) {
      setStored((n) => Math.max(n, 1));
      setDuring((d) => (change.id in d ? { ...d, [change.id]: titlesOf([change.recording!])[change.id] } : d));
    }
  };

  useEffect(() => {
    alive.current = true;
    // The list is asked beside the status, not after it: nothing running is the usual answer,
    // and the list read now already holds what a status that says so would read again.
    lastStatus.current = statusIds({ active: [], transcribing: {} });
    reload();
    api.getRecordingStatus().then((s) => alive.current && onStatus(s as RecordingStatus), () => {});
    prepareTimes();
    return () => {
      alive.current = false;
    };
  }, []);
  useEvent<RecordingStatus>('recording', onStatus);
  useEvent<RecordingChange | null>('recordings-changed', onChange);

  const first = list !== undefined && drawn !== Infinity;
  useEffect(() => (first ? afterPaint(() => setDrawn(Infinity)) : undefined), [first]);
  const whole = !list || drawn >= list.length;

  // More rows as the end of the list comes near; looked at again whenever rows arrive.
  useEffect(() => {
    const end = listEnd.current;
    if (!end || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((e) => e.some((x) => x.isIntersecting) && loadMore(), { rootMargin: '600px' });
    seen.observe(end);
    return () => seen.disconnect();
  }, [list?.length, total, whole]);

  const choose = (kind: Filter) => {
    setFilter(kind);
    asked.current = WINDOW_ROWS;
    current.current = { ...current.current, filter: kind };
    reload(kind);
  };

  // The window's file drops, with the dropped files' paths (the core reports them; a web
  // page's own drop events carry no paths).
  useEvent<unknown>('drag-enter', () => setDragging(true));
  useEvent<unknown>('drag-leave', () => setDragging(false));
  useEvent<{ paths: unknown }>('drag-drop', (p) => {
    setDragging(false);
    const path = droppedFile(p?.paths);
    if (path) void importFile(path);
  });

  const choosePick = useCallback((r: RecordingInfo) => {
    clicked.current = r;
    setChosen(r.id);
  }, []);
  const shown = list ?? [];
  const titles = titlesOf(shown, during);
  const known = [...shown, ...(status?.active ?? []), ...(clicked.current ? [clicked.current] : [])];
  const selected = list ? selectedOf(known, shown, chosen) : undefined;
  const live = !!selected && (isActive(status, selected.id) || status?.transcribing[selected.id] !== undefined);

  // The new recording arrives through the `recording` event.
  const start = async (kind: 'note' | 'meeting') => {
    setError(null);
    try {
      await api.startRecording(kind);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const importFile = async (path: string) => {
    setError(null);
    setImporting(true);
    try {
      const id = await api.importMedia(path);
      if (alive.current) setChosen(id);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setImporting(false);
    }
  };

  const upload = async () => {
    setError(null);
    try {
      const chosenPath = await openDialog({ multiple: false, filters: [MEDIA_FILTER] });
      const path = Array.isArray(chosenPath) ? chosenPath[0] : chosenPath;
      if (path) await importFile(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="section-page recordings-page">
      {dragging && (
        <div className="drop-overlay" role="status">
          <p>Drop to transcribe</p>
        </div>
      )}
      <h1 className="page-heading">Recordings</h1>
      <div className="recordings">
        <aside className="recordings-side">
          <div className="recording-actions">
            {startActions(status).map((a) => (
              <button key={a.kind} className={`btn${a.primary ? ' primary' : ''}`} onClick={() => start(a.kind)}>
                {a.caption}
              </button>
            ))}
            <button className="btn" title="Transcribe an audio or video file" disabled={importing} onClick={upload}>
              {importing ? 'Importing…' : 'Upload'}
            </button>
          </div>
          {error && <p className="error small" role="alert">{error}</p>}
          <div className="filters" role="group" aria-label="Show">
            {FILTERS.map((f) => (
              <button key={f.id} className={`filter${filter === f.id ? ' selected' : ''}`} aria-pressed={filter === f.id}
                onClick={() => choose(f.id)}>
                {f.caption}
              </button>
            ))}
          </div>
          {list && shown.length === 0 && <p className="muted empty-note">{emptyListText(stored)}</p>}
          <ul className="recording-list">
            {(whole ? shown : shown.slice(0, drawn)).map((r) => (
              <RecordingRow key={r.id} rec={r} selected={selected?.id === r.id} running={isActive(status, r.id)}
                meta={metaLine(r, titles, status)} onChoose={choosePick} />
            ))}
            {list && whole && shown.length < total && <li ref={listEnd} className="list-end" aria-hidden="true" />}
          </ul>
        </aside>
        <section className="recordings-detail">
          {welcome && (
            <div className="callout">
              <p>
                <strong>You're all set.</strong> Dictate anywhere with your shortcut. Everything you say shows up here.
                Mivona keeps running when you close this window; open Mivona again to bring it back.
              </p>
              <button className="icon-button" aria-label="Dismiss" onClick={onDismissWelcome}>✕</button>
            </div>
          )}
          {selected && (
            <TranscriptView key={selected.id} rec={selected} meta={metaLine(selected, titles, status)} live={live}
              running={status?.active.find((r) => r.id === selected.id)} />
          )}
          {list && !selected && (
            <div className="card placeholder stack">
              <h2>Nothing transcribed yet</h2>
              <p className="muted">
                Dictate with your shortcut, start a voice note, or record a meeting. Mivona also notices calls in Zoom,
                Teams, Meet, Slack and others. It's all transcribed on this computer.
              </p>
              <p className="muted">Drop an audio or video file anywhere in this window to transcribe it.</p>
            </div>
          )}
        </section>
      </div>
    </div>
  );
});

// One row of the list; drawn again only when what it shows changed (a recording's change draws
// the section again, not every row).
const RecordingRow = memo(function RecordingRow({ rec, selected, running, meta, onChoose }: {
  rec: RecordingInfo; selected: boolean; running: boolean; meta: string; onChoose: (r: RecordingInfo) => void;
}) {
  return (
    <li>
      <button className={`recording-item${selected ? ' selected' : ''}`} aria-current={selected ? 'true' : undefined}
        onClick={() => onChoose(rec)}>
        <span className="recording-title">
          {running && <span className="live-dot" aria-label="recording" />}
          {titleOf(rec)}
        </span>
        <span className="muted small">{meta}</span>
        {rec.output && <span className="recording-preview small">{rec.output}</span>}
      </button>
    </li>
  );
});

// The time since a running recording started, in the duration form, every second.
function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span className="elapsed muted">{duration(now - since)}</span>;
}

interface ViewProps {
  rec: RecordingInfo;
  meta: string;
  live: boolean;
  // The record of the running recording, as the status has it.
  running: RecordingInfo | undefined;
}

function TranscriptView({ rec, meta, live, running }: ViewProps) {
  const [utterances, setUtterances] = useState<Utterance[]>();
  const [voices, setVoices] = useState<Record<string, number>>({});
  const [partials, setPartials] = useState<Partials>({});
  const endRef = useRef<HTMLDivElement>(null);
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
    setPartials((all) => withoutPartial(all, p.utterance.speaker));
  });
  useEvent<{ id: string; speaker: string; startMs: number; text: string }>('recording-partial', (p) => {
    if (p.id !== rec.id) return;
    setPartials((all) => ({ ...all, [p.speaker]: { startMs: p.startMs, text: p.text } }));
  });
  // Another recording's change leaves this transcript as it is.
  useEvent<RecordingChange | null>('recordings-changed', (p) => {
    if (p && typeof p === 'object' && p.id !== rec.id) return;
    setVoices({});
    load();
  });

  useDismiss(menu, menuRef, setMenu);

  // While live, the newest words stay in sight.
  useEffect(() => {
    if (live) endRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [live, utterances, partials]);

  const stop = async () => {
    setError(null);
    try {
      await api.stopRecording(rec.id);
    } catch (e) {
      setError(errorText(e));
    }
  };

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
  const shownPartials = live ? Object.entries(partials) : [];
  const typed = rec.kind === 'dictation' && rec.output != null && utterances !== undefined && rec.output.trim() !== plainText(lines);

  return (
    <article className="transcript card">
      <header className="transcript-head">
        <div>
          <h2>{titleOf(rec)}</h2>
          <p className="muted small">{meta}</p>
        </div>
        <div className="transcript-actions">
          {running && (
            <>
              <span className="live-dot" aria-label="recording" />
              <Elapsed since={running.startedAt} />
              <button className="btn primary" onClick={stop}>Stop</button>
            </>
          )}
          {!running && !live && rec.kind !== 'dictation' && rec.unreadable === undefined && (
            <SendControl id={rec.id} stored={rec.note} transcript={documentText(shareDocument(rec, lines, names))} />
          )}
          {!running && <ShareMenu document={shareDocument(rec, lines, names)} onError={setError} />}
          {!running && <div className="menu-anchor" ref={menuRef}>
            <button className="icon-button" aria-label="More" aria-expanded={menu} onClick={() => setMenu(!menu)}>•••</button>
            {menu && (
              <div className="menu" role="menu">
                {!live && rec.unreadable === undefined && (
                  <button role="menuitem" onClick={again}
                    title="Transcribe it again from its audio, with the current models (replaces the transcript; names stay with whoever said the same things)">
                    Transcribe again
                  </button>
                )}
                <button role="menuitem" onClick={showFolder}>Show audio in the file manager</button>
              </div>
            )}
          </div>}
        </div>
      </header>
      {rec.unreadable !== undefined && (
        <p className="side-hint small" role="note">
          {unreadableText(rec)} <button className="link" onClick={showFolder}>Show it in the file manager</button>
        </p>
      )}
      {missesOtherSide(running ?? rec, !!running) && <p className="side-hint small">{SYSTEM_AUDIO_HINT}</p>}
      {/* Selectable: a failure to show the folder names it, for the user to go there. */}
      {error && <p className="error small selectable" role="alert">{error}</p>}
      {utterances !== undefined && lines.length === 0 && shownPartials.length === 0 && (
        <p className="muted">{live ? (rec.kind === 'upload' ? 'Transcribing the file…' : 'Listening…') : 'Nothing was said.'}</p>
      )}
      {(lines.length > 0 || shownPartials.length > 0) && (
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
          {shownPartials.map(([track, p]) => (
            <li key={`partial-${track}`} className={`utterance partial track-${track}`}>
              {multiTrack && <strong className="speaker">{rec.tracks.find((t) => t.id === track)?.label ?? track}</strong>}
              <span className="at muted small">{duration(p.startMs)}</span>
              <span className="utterance-text">{p.text}</span>
            </li>
          ))}
        </ol>
      )}
      <div ref={endRef} />
      {source && rec.source && <p className="source-line muted small" title={sourceTooltip(rec.source)}>{source}</p>}
      {footerSpeakers(rec, live).length > 0 && (
        <SpeakersFooter id={rec.id} speakers={footerSpeakers(rec, live)} onError={setError} />
      )}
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

// The stored speakers of a finished recording: click a name to name that speaker, "Separate"
// to give each voice of a merged speaker its own speaker again.
function SpeakersFooter({ id, speakers, onError }: { id: string; speakers: Speaker[]; onError: (e: string | null) => void }) {
  const [editing, setEditing] = useState<number | null>(null);
  const [text, setText] = useState('');
  // Enter and the field losing the focus both end an edit: only the first one names.
  const ended = useRef(false);

  const edit = (s: Speaker) => {
    ended.current = false;
    setText(s.name ?? '');
    setEditing(s.id);
  };
  const name = async (speaker: number) => {
    if (ended.current) return;
    ended.current = true;
    setEditing(null);
    onError(null);
    try {
      // The text as typed: the core decides what an empty or spaced name means.
      await api.nameSpeaker(id, speaker, text);
    } catch (e) {
      onError(errorText(e));
    }
  };
  const separate = async (speaker: number) => {
    onError(null);
    try {
      await api.separateSpeaker(id, speaker);
    } catch (e) {
      onError(errorText(e));
    }
  };

  return (
    <footer className="transcript-foot speakers-foot">
      <div className="speaker-links">
        {speakers.map((s) => (
          <span key={s.id} className="speaker-link">
            {editing === s.id ? (
              <input className="speaker-name" autoFocus value={text} placeholder={`Speaker ${s.id}`}
                aria-label={`Name of speaker ${s.id}`}
                onChange={(e) => setText(e.target.value)}
                onBlur={() => void name(s.id)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void name(s.id);
                  if (e.key === 'Escape') {
                    ended.current = true;
                    setEditing(null);
                  }
                }} />
            ) : (
              <button className="link" title="Name this speaker" onClick={() => edit(s)}>{speakerCaption(s)}</button>
            )}
            {s.voices.length > 1 && (
              <button className="link muted" title={separateTooltip(s)} onClick={() => void separate(s.id)}>Separate</button>
            )}
          </span>
        ))}
      </div>
      <p className="muted small">Click a speaker to name them. Name two alike to make them one.</p>
    </footer>
  );
}
