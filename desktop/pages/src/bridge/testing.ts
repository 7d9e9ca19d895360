// A test double of the core bridge: command handlers written by the test, events and channel
// messages pushed by the test, every call recorded. Install it before the page code runs.

import type { Transport, Unlisten } from './index';

export type Handler = (args: Record<string, unknown> | ArrayBuffer | undefined) => unknown | Promise<unknown>;

export interface TestBridge extends Transport {
  calls: { command: string; args: Record<string, unknown> | ArrayBuffer | undefined }[];
  emitted: { event: string; payload: unknown }[];
  handlers: Record<string, Handler>;
  // Delivers an event from the "core" to this page's listeners.
  fire(event: string, payload: unknown): void;
  // Delivers a message from the "core" to a channel the page registered.
  send(channelId: number, message: unknown): void;
  channelIds(): number[];
}

export function createTestBridge(handlers: Record<string, Handler> = {}): TestBridge {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const channels = new Map<number, (m: unknown) => void>();
  let nextChannel = 1;
  const bridge: TestBridge = {
    calls: [],
    emitted: [],
    handlers,
    async invoke(command, args) {
      bridge.calls.push({ command, args });
      const h = bridge.handlers[command];
      if (!h) throw `Command ${command} not found`;
      return h(args);
    },
    listen(event, handler): Unlisten {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    emit(event, payload) {
      bridge.emitted.push({ event, payload });
      bridge.fire(event, payload);
    },
    registerChannel(deliver) {
      const id = nextChannel++;
      channels.set(id, deliver);
      return id;
    },
    fire(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    send(channelId, message) {
      channels.get(channelId)?.(message);
    },
    channelIds: () => [...channels.keys()],
  };
  return bridge;
}

// Installs a test bridge as the page's transport and returns it.
export function installTestBridge(handlers: Record<string, Handler> = {}): TestBridge {
  const bridge = createTestBridge(handlers);
  (globalThis as unknown as Window).__MIVONA_TEST_BRIDGE__ = bridge;
  return bridge;
}
