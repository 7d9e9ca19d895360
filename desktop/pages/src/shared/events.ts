// Event subscription for components: subscribe when mounting, call the returned function
// when unmounting. The returned function can be called at any time, also twice; no handler
// call happens after it.

import { useEffect, useRef } from 'react';
import { listen, type Unlisten } from '../bridge';

export function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  let gone = false;
  let unlisten: Unlisten | undefined;
  try {
    unlisten = listen<T>(event, (payload) => {
      if (!gone) handler(payload);
    });
  } catch {
    // A subscription that cannot be made is not shown to the user.
  }
  return () => {
    gone = true;
    unlisten?.();
    unlisten = undefined;
  };
}

// Follows an event for the life of the component; the latest handler is always called.
export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe<T>(event, (p) => latest.current(p)), [event]);
}
