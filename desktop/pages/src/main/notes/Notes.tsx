// The Notes section: the account's notes at the service, searched and read page by page, beside
// the note reader, which shows one note's Markdown as sanitised HTML with its audio and
// transcript. Signed out, it invites the user to sign in.

import { useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import type { Account } from '../../shared/types';
import {
  REFETCH_MS, SEARCH_DELAY_MS, WEB_SITE, emptyNotesText, listTitle, noteHtml, noteMeta, notePreview, openableLink, selectedNote,
  writing, type AccountNote, type NotesPage, type Sending,
} from './notes-logic';
import './notes.css';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function NotesSection({ account }: { account: Account | undefined }) {
  const [notes, setNotes] = useState<AccountNote[]>();
  const [hasMore, setHasMore] = useState(false);
  const [page, setPage] = useState(1);
  const [typed, setTyped] = useState('');
  const [term, setTerm] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const asked = useRef(0);
  const signedIn = account?.state === 'signedIn';

  const load = (n: number, search: string) => {
    const ticket = ++asked.current;
    setLoading(true);
    setError(null);
    api.getAccountNotes(n, search).then(
      (answer) => {
        if (ticket !== asked.current) return;
        const p = answer as NotesPage;
        setNotes((now) => (n === 1 ? p.notes : [...(now ?? []), ...p.notes]));
        setHasMore(p.hasMore);
        setPage(n);
        setLoading(false);
      },
      (e) => {
        if (ticket !== asked.current) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  };

  useEffect(() => {
    const t = setTimeout(() => setTerm(typed.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(t);
  }, [typed]);

  useEffect(() => {
    if (signedIn) load(1, term);
    else {
      asked.current++;
      setNotes(undefined);
      setHasMore(false);
      setLoading(false);
    }
  }, [signedIn, term]);

  useEvent<{ id: string; sending: Sending }>('note-sending', (p) => {
    if (signedIn && (p.sending.stage === 'processing' || p.sending.stage === 'done')) load(1, term);
  });

  if (!account) return null;
  if (!signedIn) {
    return (
      <div className="section-page">
        <h1 className="page-heading">Notes</h1>
        <div className="card placeholder stack notes-signed-out">
          <h2>Your Mivona notes</h2>
          <p className="muted">
            Sign in to see the notes you've made with Mivona on the web, your phone and this computer, with their audio
            and transcripts.
          </p>
          <div>
            <button className="btn primary" onClick={() => api.openSection('settings').catch(() => {})}>Sign in</button>
          </div>
        </div>
      </div>
    );
  }

  const list = notes ?? [];
  const selected = selectedNote(list, chosen);
  return (
    <div className="section-page notes-page">
      <h1 className="page-heading">Notes</h1>
      <div className="notes">
        <aside className="notes-side">
          <div className="notes-search">
            <input className="text-input" type="search" placeholder="Search notes" aria-label="Search notes" value={typed}
              onChange={(e) => setTyped(e.target.value)} />
            <button className="icon-button" title="Refresh" aria-label="Refresh" disabled={loading}
              onClick={() => load(1, term)}>↻</button>
          </div>
          {error && <p className="error small" role="alert">{error}</p>}
          {notes === undefined && loading && <p className="muted empty-note">Loading your notes…</p>}
          {notes !== undefined && list.length === 0 && <p className="muted empty-note">{emptyNotesText(term)}</p>}
          <ul className="note-list">
            {list.map((n) => (
              <li key={n.id}>
                <button className={`note-item${selected?.id === n.id ? ' selected' : ''}`}
                  aria-current={selected?.id === n.id ? 'true' : undefined} onClick={() => setChosen(n.id)}>
                  <span className="note-title">{listTitle(n)}</span>
                  <span className="muted small">{noteMeta(n, false)}</span>
                  {n.content && <span className="note-preview small">{notePreview(n.content)}</span>}
                </button>
              </li>
            ))}
          </ul>
          {hasMore && (
            <button className="link show-more" disabled={loading} onClick={() => load(page + 1, term)}>
              {loading ? 'Loading…' : 'Show more'}
            </button>
          )}
        </aside>
        <section className="notes-detail">
          {selected && <NoteReader key={selected.id} listed={selected} />}
        </section>
      </div>
    </div>
  );
}

function NoteReader({ listed }: { listed: AccountNote }) {
  const [full, setFull] = useState<AccountNote>();
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const fetch = () =>
      api.getAccountNote(listed.id).then(
        (n) => live && setFull(n as AccountNote),
        (e) => live && setError(errorText(e)),
      );
    void fetch();
    const timer = writing(listed.status) ? setInterval(fetch, REFETCH_MS) : undefined;
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [listed.id, listed.status]);

  const note = full ?? listed;
  const html = useMemo(() => noteHtml(full?.content ?? ''), [full?.content]);
  // A click on a link inside the note never moves this window; an https link opens in the
  // system's browser, any other does nothing.
  const onBodyClick = (e: MouseEvent<HTMLDivElement>) => {
    const link = (e.target as Element).closest?.('a');
    if (!link) return;
    e.preventDefault();
    const to = openableLink(link.getAttribute('href'));
    if (to) api.openUrl(to).catch(() => {});
  };

  return (
    <article className="note-reader card">
      <header className="transcript-head">
        <div>
          <h2>{note.title || 'Untitled'}</h2>
          <p className="muted small">{noteMeta(note, true)}</p>
        </div>
        <button className="btn" title={`Opens this note on ${WEB_SITE}`}
          onClick={() => { const to = openableLink(note.url); if (to) api.openUrl(to).catch(() => {}); }}>
          Open on {WEB_SITE} ↗
        </button>
      </header>
      {error && <p className="error small" role="alert">{error}</p>}
      {full?.audio && openableLink(full.audio) && <audio className="note-audio" controls preload="none" src={full.audio} />}
      {!full && !error && <p className="muted">Loading…</p>}
      {full && writing(full.status) && <p className="muted">Mivona is still writing this note…</p>}
      {full && full.status === 'error' && <p className="error">Mivona couldn't make this note.</p>}
      {html && <div className="note-body" onClick={onBodyClick} dangerouslySetInnerHTML={{ __html: html }} />}
      {full?.transcript && full.style !== 'transcript' && (
        <details className="note-transcript">
          <summary>Transcript</summary>
          <p>{full.transcript}</p>
        </details>
      )}
    </article>
  );
}
