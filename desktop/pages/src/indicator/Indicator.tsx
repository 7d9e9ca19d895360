// The indicator pill: a dot, five level bars (or three thinking dots) and the live words while
// a dictation runs; a microphone and the dictation shortcut as the text-field hint; a dot and
// the reason when a dictation couldn't start. It reports
// its width to the core, which sizes the window around it.

import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { api } from '../shared/api';
import { useEvent } from '../shared/events';
import { initialState, reduce, textDirection, type IndicatorEvent } from './logic';

// Room around the pill inside the window, on both sides together.
const MARGIN = 16;

function MicIcon() {
  return (
    <svg className="mic" width="13" height="13" viewBox="0 0 13 13" aria-hidden="true">
      <rect x="4.5" y="1" width="4" height="7" rx="2" />
      <path d="M2.5 6.5a4 4 0 0 0 8 0M6.5 10.5V12" />
    </svg>
  );
}

function LiveText({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [overflowing, setOverflowing] = useState(false);
  useLayoutEffect(() => {
    // The words overflow at their start, which scrollWidth doesn't count: compare widths.
    const el = box.current;
    const words = el?.firstElementChild;
    if (el && words) setOverflowing(words.getBoundingClientRect().width > el.clientWidth + 0.5);
  }, [text]);
  return (
    <div ref={box} className={`live${overflowing ? ' overflowing' : ''}`} dir={textDirection(text)}>
      <span>{text}</span>
    </div>
  );
}

export function Indicator() {
  const [s, dispatch] = useReducer(reduce, initialState);
  // Whether a state came as an event since the page listens: it is newer than the one asked for.
  const heard = useRef(false);
  const on = (event: IndicatorEvent['event']) => (payload: unknown) => {
    if (event === 'indicator') heard.current = true;
    dispatch({ event, payload } as IndicatorEvent);
  };
  useEvent('indicator', on('indicator'));
  useEvent('level', on('level'));
  useEvent('speaking', on('speaking'));
  useEvent('partial', on('partial'));
  useEvent('typing', on('typing'));
  // The window can be shown (a dictation that couldn't start, the hint) before this page
  // listens: the state sent before then is asked for once the listeners are in place.
  useEffect(() => {
    let live = true;
    api
      .indicatorState()
      .then((payload) => {
        if (live && !heard.current) dispatch({ event: 'indicator', payload } as IndicatorEvent);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const pill = useRef<HTMLDivElement>(null);
  const lastWidth = useRef<number | null>(null);
  const lastState = useRef<string | null>(null);
  useLayoutEffect(() => {
    const el = pill.current;
    if (!el) return;
    const report = (force: boolean) => {
      const width = el.getBoundingClientRect().width;
      if (!force && width === lastWidth.current) return;
      lastWidth.current = width;
      api.indicatorFit(width + MARGIN).catch(() => {});
    };
    report(lastState.current !== s.state);
    lastState.current = s.state;
    const watch = new ResizeObserver(() => report(false));
    watch.observe(el);
    return () => watch.disconnect();
  }, [s.state]);

  const hint = s.state === 'hint';
  return (
    <div
      className={`frame${s.typing ? ' typing' : ''}`}
      title="Open Mivona"
      onClick={() => api.openApp().catch(() => {})}
    >
      {hint ? (
        <div ref={pill} className="pill hint">
          <MicIcon />
          <span className="keys">{s.shortcut}</span>
        </div>
      ) : s.state === 'error' ? (
        <div ref={pill} className="pill error" role="alert">
          <span className="dot" />
          <span className="message">{s.message}</span>
        </div>
      ) : (
        <div ref={pill} className={`pill ${s.state}${s.speaking ? ' speaking' : ''}`}>
          <span className="dot" />
          {s.state === 'recording' ? (
            <span className="bars">
              {s.levels.map((l, i) => (
                <span key={i} style={{ transform: `scaleY(${0.2 + 0.8 * l})` }} />
              ))}
            </span>
          ) : (
            <span className="thinking">
              <span />
              <span />
              <span />
            </span>
          )}
          {s.partial !== '' && <LiveText text={s.partial} />}
        </div>
      )}
    </div>
  );
}
