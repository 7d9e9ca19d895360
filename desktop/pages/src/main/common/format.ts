// Text forms of times and durations in the main window.

// Today: the local time ("9:05 AM"); another day: short month, day and time.
export function entryTime(ms: number, now: Date = new Date()): string {
  const d = new Date(ms);
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) return d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  return d.toLocaleString([], { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

// Milliseconds as seconds with one decimal: 2400 → "2.4s".
export const seconds = (ms: number) => `${(ms / 1000).toFixed(1)}s`;
