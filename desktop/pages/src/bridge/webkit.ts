// The transport inside the program's web views (WebKitGTK). Calls with JSON arguments go as
// script messages to the handler "mivona" and come back as an envelope text ({"ok": value}
// or {"err": text}); a byte answer comes as {"bytes": token} and is fetched once from
// /.mivona/reply/<token>, since a script message reply carries only text. Calls with a raw byte body go as a POST to the page's
// own origin under /.mivona/invoke/<command>, since a script message would turn the bytes
// into an empty object; the answer is the HTTP reply (JSON, bytes, or the error text with a
// failure status). The core reaches the page by calling window.__mivonaIpc, always with the
// same few function bodies and the data as arguments: e(event, payload), c(channel, message)
// and b(channel, base64 frame), in send order.

import type { Transport, Unlisten } from './index';

export interface ScriptHandler {
  postMessage(message: string): Promise<unknown>;
}

// What the core calls in the page.
export interface PageReceiver {
  e(event: string, payload: unknown): void;
  c(channel: number, message: unknown): void;
  b(channel: number, base64: string): void;
}

type Fetch = (input: string, init: { method: string; body?: ArrayBuffer | ArrayBufferView }) => Promise<Response>;

// The script engine's own decoder where it has one (WebKit does): an audio frame arrives ten
// times a second per stream, and decoding it byte by byte in script costs more than the frame's
// voice activity.
type Base64Decoder = (text: string) => Uint8Array;
const nativeBase64 = (Uint8Array as unknown as { fromBase64?: Base64Decoder }).fromBase64;

export function base64ToArrayBuffer(text: string, decode: Base64Decoder | undefined = nativeBase64): ArrayBuffer {
  if (decode) {
    const bytes = decode.call(Uint8Array, text);
    return (bytes.byteLength === bytes.buffer.byteLength ? bytes : new Uint8Array(bytes)).buffer as ArrayBuffer;
  }
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out.buffer;
}

// A failure reaches the caller as one text, whatever form it took on the way.
function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export type Envelope = { value: unknown } | { bytes: string };

// Reads the core's answer to a script message; throws the core's error text.
export function readEnvelope(reply: unknown): Envelope {
  if (typeof reply !== 'string') throw 'malformed answer from the core';
  let envelope: { ok?: unknown; err?: unknown; bytes?: unknown };
  try {
    envelope = JSON.parse(reply) as { ok?: unknown; err?: unknown; bytes?: unknown };
  } catch {
    throw 'malformed answer from the core';
  }
  if (envelope === null || typeof envelope !== 'object') throw 'malformed answer from the core';
  if (typeof envelope.err === 'string') throw envelope.err;
  if (typeof envelope.bytes === 'string') return { bytes: envelope.bytes };
  if (!('ok' in envelope)) throw 'malformed answer from the core';
  return { value: envelope.ok };
}

export function createWebKitTransport(handler: ScriptHandler, fetchFn: Fetch): Transport & { receiver: PageReceiver } {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const channels = new Map<number, (message: unknown) => void>();
  let nextChannel = 1;

  async function request(path: string, init: { method: string; body?: ArrayBuffer | ArrayBufferView }): Promise<unknown> {
    let response: Response;
    try {
      response = await fetchFn(path, init);
    } catch (e) {
      throw failureText(e);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get('content-type') ?? '';
    if (type.startsWith('application/json')) return response.json();
    return response.arrayBuffer();
  }

  function invokeBytes(command: string, body: ArrayBuffer | ArrayBufferView): Promise<unknown> {
    return request(`/.mivona/invoke/${encodeURIComponent(command)}`, { method: 'POST', body });
  }

  async function invokeJson(command: string, args: Record<string, unknown>): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await handler.postMessage(JSON.stringify({ kind: 'invoke', cmd: command, args }));
    } catch (e) {
      throw failureText(e);
    }
    const envelope = readEnvelope(reply);
    if ('bytes' in envelope) return request(`/.mivona/reply/${encodeURIComponent(envelope.bytes)}`, { method: 'GET' });
    return envelope.value;
  }

  const receiver: PageReceiver = {
    e(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) {
        try {
          h(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
    c(channel, message) {
      channels.get(channel)?.(message);
    },
    b(channel, base64) {
      const deliver = channels.get(channel);
      if (deliver) deliver(base64ToArrayBuffer(base64));
    },
  };

  return {
    receiver,
    invoke(command, args) {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return invokeBytes(command, args);
      return invokeJson(command, args ?? {});
    },
    listen(event, handler): Unlisten {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => {
        listeners.get(event)?.delete(handler);
      };
    },
    emit(event, payload) {
      handler.postMessage(JSON.stringify({ kind: 'emit', event, payload })).catch((e) => console.error(e));
    },
    registerChannel(deliver) {
      const id = nextChannel++;
      channels.set(id, deliver);
      return id;
    },
  };
}

interface WebKitWindow {
  webkit?: { messageHandlers?: Record<string, ScriptHandler | undefined> };
  __MIVONA_TRANSPORT__?: Transport;
  __mivonaIpc?: PageReceiver;
}

// Installs the transport when this page runs inside the program's web view.
export function installWebKitTransport(w: WebKitWindow = globalThis as unknown as WebKitWindow): boolean {
  const handler = w.webkit?.messageHandlers?.mivona;
  if (!handler || w.__MIVONA_TRANSPORT__) return false;
  const transport = createWebKitTransport(handler, (input, init) => fetch(input, init as RequestInit));
  w.__MIVONA_TRANSPORT__ = transport;
  w.__mivonaIpc = transport.receiver;
  return true;
}
