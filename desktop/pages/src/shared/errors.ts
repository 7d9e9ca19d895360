// Forwards the page's uncaught errors and unhandled rejections to the core's crash
// reporting (which sends them only while the user shares usage).

import { invoke } from '../bridge';

export interface ErrorReport {
  message: string;
  stack: string | null;
}

export function describeError(value: unknown, fallback: string): ErrorReport {
  if (value instanceof Error) return { message: `${value.name}: ${value.message}`, stack: value.stack ?? null };
  if (value === undefined || value === null) return { message: fallback, stack: null };
  return { message: String(value), stack: null };
}

export function reportErrors(target: Window = window): () => void {
  const send = (r: ErrorReport) => {
    try {
      invoke('report_error', { message: r.message, stack: r.stack }).catch(() => {});
    } catch {
      // No bridge: nothing to report to.
    }
  };
  const onError = (e: ErrorEvent) => send(describeError(e.error, e.message));
  const onRejection = (e: PromiseRejectionEvent) => send(describeError(e.reason, 'Unhandled rejection'));
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

// The text of a failure, whatever was thrown: commands reject with the core's text (a string),
// our own code throws Error objects.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}
