// The pages' one interface to the core: commands (invoke), events (listen, emit) and channels.
// Every page imports this module and nothing else of the transport. The transport is the
// program's web view bridge (webkit.ts, installed when this module loads inside the
// program); a test double (see testing.ts) can stand in for it by setting
// `window.__MIVONA_TEST_BRIDGE__` before the page's script runs.

import { installWebKitTransport } from './webkit';

export type Unlisten = () => void;

// A channel the page creates and hands to the core inside a command's arguments. The core's
// messages arrive in the order it sent them: JSON values, and binary frames as ArrayBuffers.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T | ArrayBuffer) => void;

  constructor(onmessage: (message: T | ArrayBuffer) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = transport().registerChannel((m) => this.onmessage(m as T | ArrayBuffer));
  }

  // How a channel travels inside command arguments.
  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

export interface Transport {
  invoke(command: string, args: Record<string, unknown> | ArrayBuffer | undefined): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  emit(event: string, payload: unknown): void;
  registerChannel(deliver: (message: unknown) => void): number;
}

declare global {
  interface Window {
    __MIVONA_TEST_BRIDGE__?: Transport;
    __MIVONA_TRANSPORT__?: Transport;
  }
}

// Calls a core command. Rejects with the core's error text (a string).
export function invoke<T>(command: string, args?: Record<string, unknown> | ArrayBuffer): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

// Subscribes to an event; the returned function unsubscribes.
export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  return transport().listen(event, handler as (payload: unknown) => void);
}

// Sends an event from this page to every window.
export function emit(event: string, payload: unknown): void {
  transport().emit(event, payload);
}

installWebKitTransport();

function transport(): Transport {
  const w = globalThis as unknown as Window;
  const t = w.__MIVONA_TEST_BRIDGE__ ?? w.__MIVONA_TRANSPORT__;
  if (!t) throw new Error('the core bridge is not available in this page');
  return t;
}
