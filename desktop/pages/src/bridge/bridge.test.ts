import { afterEach, describe, expect, it } from 'vitest';
import { Channel, emit, invoke, listen } from './index';
import { installTestBridge } from './testing';

afterEach(() => {
  delete (globalThis as unknown as Window).__MIVONA_TEST_BRIDGE__;
});

describe('bridge', () => {
  it('passes commands, events and channel messages through the installed transport', async () => {
    const bridge = installTestBridge({ echo: (args) => args });
    expect(await invoke('echo', { a: 1 })).toEqual({ a: 1 });
    await expect(invoke('nope')).rejects.toBe('Command nope not found');

    const seen: unknown[] = [];
    const stop = listen<number>('level', (v) => seen.push(v));
    bridge.fire('level', 0.5);
    stop();
    bridge.fire('level', 0.7);
    emit('recording-partial', { id: 'r' });
    expect(seen).toEqual([0.5]);
    expect(bridge.emitted).toEqual([{ event: 'recording-partial', payload: { id: 'r' } }]);

    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    expect(JSON.parse(JSON.stringify({ channel: ch }))).toEqual({ channel: { __channel__: ch.id } });
    bridge.send(ch.id, { type: 'stop' });
    expect(got).toEqual([{ type: 'stop' }]);
  });

  it('fails clearly when no transport is present', () => {
    expect(() => invoke('x')).toThrow('the core bridge is not available in this page');
  });
});
