// The dictation history: newest first, growing at the top while the section is open. One
// entry at a time can be expanded to show its steps and copy its text or its whole log.

import { useEffect, useState } from 'react';
import { api } from '../../shared/api';
import { useEvent } from '../../shared/events';
import type { HistoryEntry, HistoryOutcome } from '../../shared/types';
import { copyText } from '../common/clipboard';
import { entryTime, seconds } from '../common/format';
import './history.css';

export function outcomeCaption(o: HistoryOutcome): string {
  switch (o.kind) {
    case 'inserted':
      return o.text;
    case 'empty':
      return 'Nothing heard';
    case 'cancelled':
      return 'Cancelled';
    case 'failed':
      return 'Failed';
  }
}

export function entryLine(e: HistoryEntry, now?: Date): string {
  return [entryTime(e.startedAt, now), e.app, seconds(e.durationMs)].filter(Boolean).join(' · ');
}

// The core keeps the newest 200; so does the list, however long the section stays open.
const KEPT = 200;

export function History() {
  const [entries, setEntries] = useState<HistoryEntry[]>();
  const [open, setOpen] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    api.getHistory().then((list) => live && setEntries((now) => mergeNewer(list, now)), () => {});
    return () => {
      live = false;
    };
  }, []);

  useEvent<HistoryEntry>('history', (entry) => setEntries((list) => [entry, ...(list ?? []).slice(0, KEPT - 1)]));

  if (!entries) return null;
  if (entries.length === 0) return <p className="muted empty-note">Your dictations will show up here.</p>;

  const clear = async () => {
    try {
      await api.clearHistory();
      setEntries([]);
      setOpen(null);
    } catch {
      // The list stays as it was.
    }
  };

  return (
    <div className="history stack">
      <div className="row spread">
        <p className="muted">Kept on this computer. The last 200 dictations.</p>
        <button className="link" onClick={clear}>Clear history</button>
      </div>
      <ul className="history-list">
        {entries.map((e) => {
          const expanded = open === e.startedAt;
          return (
            <li key={e.startedAt} className={`history-item${expanded ? ' selected' : ''}`}>
              <button className="history-summary" aria-expanded={expanded}
                onClick={() => setOpen(expanded ? null : e.startedAt)}>
                <span className="muted small">{entryLine(e)}</span>
                <span className={`history-text ${e.outcome.kind === 'inserted' ? '' : e.outcome.kind === 'failed' ? 'error' : 'muted'}`}>
                  {outcomeCaption(e.outcome)}
                </span>
              </button>
              {expanded && <EntryLog entry={e} />}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// Entries that arrived by event before the first answer stay on top of the loaded list.
function mergeNewer(loaded: HistoryEntry[], arrived: HistoryEntry[] | undefined): HistoryEntry[] {
  if (!arrived || arrived.length === 0) return loaded;
  const known = new Set(loaded.map((e) => e.startedAt));
  return [...arrived.filter((e) => !known.has(e.startedAt)), ...loaded].slice(0, KEPT);
}

function EntryLog({ entry }: { entry: HistoryEntry }) {
  const o = entry.outcome;
  return (
    <div className="history-log">
      <ol className="steps-log">
        {entry.steps.map((s, i) => (
          <li key={i}>
            <span className="muted at">{seconds(s.at)}</span>
            <span>
              {s.label}
              {s.detail != null && <span className="muted"> {s.detail}</span>}
              {s.text != null && <pre className="selectable">{s.text}</pre>}
            </span>
          </li>
        ))}
        {o.kind === 'failed' && (
          <li className="error">
            <span className="at">{seconds(entry.durationMs)}</span>
            <span>{o.message}</span>
          </li>
        )}
      </ol>
      <div className="row">
        {o.kind === 'inserted' && <button className="btn" onClick={() => void copyText(o.text)}>Copy text</button>}
        <button className="btn" onClick={() => void copyText(JSON.stringify(entry, null, 2))}>Copy log</button>
      </div>
    </div>
  );
}
