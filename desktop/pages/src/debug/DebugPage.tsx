import { Fragment, memo, useEffect, useLayoutEffect, useState } from 'react';
import { api } from '../shared/api';
import { subscribe } from '../shared/events';
import { applyTheme } from '../main/common/theme';
import type { Appearance, DebugEvent, Settings } from '../shared/types';
import { KINDS, LAYERS, appendCapped, clock, detailLines, duration, flipLayer, layerOn, type Token } from './logic';

// Calls the core; a page without the core (or a refused call) just shows nothing.
function ask<T>(run: () => Promise<T>): Promise<T> {
  return Promise.resolve().then(run);
}

function Tokens({ tokens }: { tokens: Token[] }) {
  return (
    <>
      {tokens.map((t, i) => (t.marked ? <mark key={i}>{t.text}</mark> : <Fragment key={i}>{t.text}</Fragment>))}
    </>
  );
}

function Detail({ text }: { text: string }) {
  return (
    <pre className="detail">
      {detailLines(text).map((line, i) => {
        if (line.kind === 'plain') return <div key={i}>{line.text}</div>;
        return (
          <div key={i} className={line.kind}>
            {line.kind === 'removed' ? '-' : '+'}
            <Tokens tokens={line.tokens} />
          </div>
        );
      })}
    </pre>
  );
}

// An entry as the page keeps it: `seq` numbers entries in the order they arrived, so a row
// keeps its key (and is not drawn again) when the full log drops its oldest entry.
interface Entry {
  seq: number;
  e: DebugEvent;
}

let nextSeq = 0;
const entries = (list: DebugEvent[]): Entry[] => list.map((e) => ({ seq: nextSeq++, e }));

// One row, drawn when it arrives; later entries leave it alone.
const Row = memo(function Row({ e }: { e: DebugEvent }) {
  return (
    <li className={e.kind}>
      <span className="time">{clock(e.at)}</span> <b>{e.kind}</b> <span className="label">{e.label}</span>
      {e.durationMs !== undefined && e.durationMs !== null && <span className="duration">{duration(e.durationMs)}</span>}
      {e.detail !== undefined && e.detail !== null && <Detail text={e.detail} />}
    </li>
  );
});

export function DebugPage() {
  const [events, setEvents] = useState<Entry[]>([]);
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [layers, setLayers] = useState<Record<string, boolean> | null>(null);

  useEffect(() => {
    // Entries that arrive while the log is being read are kept after it.
    let loaded = false;
    let early: DebugEvent[] = [];
    const stop = subscribe<DebugEvent>('debug-event', (e) => {
      if (loaded) setEvents((list) => appendCapped(list, entries([e])));
      else early.push(e);
    });
    ask(() => api.getDebugEvents())
      .catch(() => [] as DebugEvent[])
      .then((initial) => {
        loaded = true;
        setEvents(appendCapped(entries(initial), entries(early)));
        early = [];
      });
    ask(() => api.getSettings())
      .then((s: Settings) => {
        setLayers({ ...(s.refine ?? {}) });
        applyTheme(s.appearance);
      })
      .catch(() => {});
    const stopTheme = subscribe<Appearance>('appearance', (a) => applyTheme(a));
    return () => {
      stop();
      stopTheme();
    };
  }, []);

  useLayoutEffect(() => {
    window.scrollTo(0, document.documentElement.scrollHeight);
  }, [events, hidden]);

  const toggleKind = (kind: string) =>
    setHidden((h) => {
      const next = new Set(h);
      if (next.has(kind)) next.delete(kind);
      else next.add(kind);
      return next;
    });

  const toggleLayer = (key: string) => {
    if (!layers) return;
    const next = flipLayer(layers, key);
    setLayers(next);
    ask(() => api.setLayers(next)).catch(() => {});
  };

  const shown = events.filter((entry) => !hidden.has(entry.e.kind));
  return (
    <div className="debug-page">
      <header className="debug-header">
        <div className="debug-row">
          {KINDS.map((kind) => (
            <button
              key={kind}
              type="button"
              className={hidden.has(kind) ? 'btn' : 'btn primary'}
              aria-pressed={!hidden.has(kind)}
              onClick={() => toggleKind(kind)}
            >
              {kind}
            </button>
          ))}
          <button type="button" className="btn" onClick={() => setEvents([])}>
            Clear
          </button>
        </div>
        {layers && (
          <div className="debug-row layers">
            {LAYERS.map(([key, caption]) => (
              <label key={key} className="layer">
                <input type="checkbox" checked={layerOn(layers, key)} onChange={() => toggleLayer(key)} />
                {caption}
              </label>
            ))}
          </div>
        )}
      </header>
      <ol className="debug-list selectable">
        {shown.map((entry) => (
          <Row key={entry.seq} e={entry.e} />
        ))}
      </ol>
    </div>
  );
}
