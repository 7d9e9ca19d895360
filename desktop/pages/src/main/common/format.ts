// Text forms of times and durations in the main window.

// Today: the local time ("9:05 AM"); another day: short month, day and time.
// Made once: a date's own toLocale…String with options builds a formatter on every call, and
// the lists format a time for every row they draw.
let clock: Intl.DateTimeFormat | undefined;
let dated: Intl.DateTimeFormat | undefined;

export function entryTime(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) return (clock ??= new Intl.DateTimeFormat([], { hour: 'numeric', minute: '2-digit' })).format(d);
  return (dated ??= new Intl.DateTimeFormat([], { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' })).format(d);
}

// Makes both formatters now: the first one made costs tens of milliseconds in a fresh page (the
// locale's data is loaded), better spent while a list is on its way than while it is drawn.
export function prepareTimes(now: Date = new Date()) {
  entryTime(now.getTime(), now);
  entryTime(0, now);
}

// Milliseconds as seconds with one decimal: 2400 → "2.4s".
export const seconds = (ms: number) => `${(ms / 1000).toFixed(1)}s`;
