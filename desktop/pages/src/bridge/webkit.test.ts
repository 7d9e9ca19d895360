import { describe, expect, it, vi } from 'vitest';
import { base64ToArrayBuffer, createWebKitTransport, installWebKitTransport, readEnvelope } from './webkit';

type Sent = { path: string; method: string; body?: ArrayBuffer | ArrayBufferView };

function fakeCore(answers: Record<string, unknown>, responses: Record<string, Response> = {}) {
  const messages: unknown[] = [];
  const requests: Sent[] = [];
  const handler = {
    postMessage: async (m: string) => {
      const msg = JSON.parse(m);
      messages.push(msg);
      const a = answers[msg.cmd ?? msg.kind];
      if (a instanceof Error) throw a;
      return a;
    },
  };
  const fetchFn = async (path: string, init: { method: string; body?: ArrayBuffer | ArrayBufferView }) => {
    requests.push({ path, ...init });
    return responses[path] ?? new Response('no such answer', { status: 403 });
  };
  return { transport: createWebKitTransport(handler, fetchFn), messages, requests };
}

describe('webkit transport', () => {
  it('sends JSON calls as script messages with channels in place, and reads every answer form', async () => {
    const core = fakeCore(
      {
        echo: JSON.stringify({ ok: { a: 1 } }),
        nothing: JSON.stringify({ ok: null }),
        broken: JSON.stringify({ err: 'outer: inner' }),
        track: JSON.stringify({ bytes: 'tok/1' }),
        garbled: 'not json',
        thrown: new Error('handler went away'),
      },
      { '/.mivona/reply/tok%2F1': new Response(new Uint8Array([9, 8, 7]), { headers: { 'content-type': 'application/octet-stream' } }) },
    );
    const t = core.transport;
    const ch = t.registerChannel(() => {});
    expect(await t.invoke('echo', { x: 'ü', channel: { __channel__: ch } })).toEqual({ a: 1 });
    expect(core.messages[0]).toEqual({ kind: 'invoke', cmd: 'echo', args: { x: 'ü', channel: { __channel__: 1 } } });
    expect(await t.invoke('nothing', undefined)).toBeNull();
    expect(core.messages[1]).toEqual({ kind: 'invoke', cmd: 'nothing', args: {} });
    await expect(t.invoke('broken', {})).rejects.toBe('outer: inner');
    expect(new Uint8Array((await t.invoke('track', {})) as ArrayBuffer)).toEqual(new Uint8Array([9, 8, 7]));
    expect(core.requests).toEqual([{ path: '/.mivona/reply/tok%2F1', method: 'GET' }]);
    await expect(t.invoke('garbled', {})).rejects.toBe('malformed answer from the core');
    await expect(t.invoke('thrown', {})).rejects.toBe('handler went away');
  });

  it('sends raw bodies as a POST and answers with JSON, bytes or the error text', async () => {
    const core = fakeCore({}, {
      '/.mivona/invoke/transcribe': new Response('"hello"', { headers: { 'content-type': 'application/json' } }),
      '/.mivona/invoke/read_track': new Response(new Uint8Array([1, 2]), { headers: { 'content-type': 'application/octet-stream' } }),
      '/.mivona/invoke/bad': new Response('expected raw audio', { status: 500 }),
    });
    const samples = new Float32Array([0.5, -1]);
    expect(await core.transport.invoke('transcribe', samples as unknown as ArrayBuffer)).toBe('hello');
    expect(core.requests[0].body).toBe(samples);
    expect(new Uint8Array((await core.transport.invoke('read_track', new ArrayBuffer(2))) as ArrayBuffer)).toEqual(
      new Uint8Array([1, 2]),
    );
    await expect(core.transport.invoke('bad', new ArrayBuffer(0))).rejects.toBe('expected raw audio');
    expect(core.messages).toEqual([]);
  });

  it('delivers events to listeners and channel messages and frames by channel id', () => {
    const { transport, messages } = fakeCore({ emit: JSON.stringify({ ok: null }) });
    const seen: unknown[] = [];
    const stop = transport.listen('level', (p) => seen.push(p));
    const stopFailing = transport.listen('level', () => {
      throw new Error('a failing listener does not stop the others');
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    transport.receiver.e('level', 0.25);
    expect(logged).toHaveBeenCalledTimes(1);
    logged.mockRestore();
    stop();
    stopFailing();
    transport.receiver.e('level', 0.5);
    expect(seen).toEqual([0.25]);

    const got: unknown[] = [];
    const a = transport.registerChannel((m) => got.push(['a', m]));
    const b = transport.registerChannel((m) => got.push(['b', m]));
    transport.receiver.c(b, { type: 'stop' });
    transport.receiver.b(a, 'AAH/gA==');
    transport.receiver.c(99, { type: 'lost' });
    expect(got[0]).toEqual(['b', { type: 'stop' }]);
    expect(new Uint8Array((got[1] as [string, ArrayBuffer])[1])).toEqual(new Uint8Array([0, 1, 255, 128]));

    transport.emit('recording-partial', { id: 'r' });
    expect(messages).toEqual([{ kind: 'emit', event: 'recording-partial', payload: { id: 'r' } }]);
  });

  it('decodes base64 frames and refuses answers that are not envelopes', () => {
    expect(new Uint8Array(base64ToArrayBuffer(''))).toEqual(new Uint8Array([]));
    expect(new Uint8Array(base64ToArrayBuffer('/w=='))).toEqual(new Uint8Array([255]));
    // Through the script engine's own decoder where it has one: the bytes alone, even when the
    // decoder's array is a piece of a larger buffer.
    const native = (text: string) => new Uint8Array(Buffer.from(text, 'base64'));
    const pooled = (text: string) => Buffer.from(text, 'base64');
    for (const decode of [native, pooled]) {
      expect(new Uint8Array(base64ToArrayBuffer('AAH/gA==', decode))).toEqual(new Uint8Array([0, 1, 255, 128]));
      expect(base64ToArrayBuffer('', decode).byteLength).toBe(0);
    }
    for (const bad of [undefined, 3, 'null', '{}', '[1]']) expect(() => readEnvelope(bad)).toThrow();
  });

  it('installs itself only inside the program web view', () => {
    const outside: Record<string, unknown> = {};
    expect(installWebKitTransport(outside)).toBe(false);
    expect(outside.__MIVONA_TRANSPORT__).toBeUndefined();
    const inside: Record<string, unknown> = { webkit: { messageHandlers: { mivona: { postMessage: async () => '' } } } };
    expect(installWebKitTransport(inside)).toBe(true);
    expect(inside.__MIVONA_TRANSPORT__).toBeDefined();
    expect(inside.__mivonaIpc).toBeDefined();
  });
});
