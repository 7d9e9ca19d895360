// The page protocol as the pages keep it: the example files in desktop/protocol (which the
// core's tests read too) fit the pages' types exactly, the engine page handles every message
// the core sends, and the pages show each stored shortcut as the core's tray does.

import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke } from './bridge';
import { installTestBridge } from './bridge/testing';
import { Engine, type RecordingTracks } from './engine/engine';
import { levelVad } from './shared/audio/testing';
import { api } from './shared/api';
import type { Access, Account } from './shared/types';
import { displayName, panelLine, thisRunOnly } from './main/account/account-logic';
import { displayAccelerator } from './shared/shortcut';

const here = dirname(fileURLToPath(import.meta.url));
const protocolDir = resolve(here, '../../protocol');
const example = <T = Record<string, unknown>>(name: string): T =>
  JSON.parse(readFileSync(join(protocolDir, name), 'utf8')) as T;

const messages = example<Record<string, Record<string, unknown>>>('engine-messages.json');

// Type-checks modules placed in src/ (file name -> source) with the pages' own compiler
// settings, in one program; the errors of each module as text.
function typeErrors(sources: Record<string, string>): Record<string, string[]> {
  const pagesDir = resolve(here, '..');
  const config = ts.readConfigFile(join(pagesDir, 'tsconfig.json'), ts.sys.readFile);
  const options = { ...ts.parseJsonConfigFileContent(config.config, ts.sys, pagesDir).options, noEmit: true };
  const files = new Map(Object.entries(sources).map(([name, source]) => [join(here, name), source]));
  const host = ts.createCompilerHost(options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (name, version, ...rest) => {
    const source = files.get(name);
    return source !== undefined ? ts.createSourceFile(name, source, version) : getSourceFile.call(host, name, version, ...rest);
  };
  host.fileExists = (name) => files.has(name) || fileExists.call(host, name);
  host.readFile = (name) => files.get(name) ?? readFile.call(host, name);
  const program = ts.createProgram({ rootNames: [...files.keys()], options, host });
  const out: Record<string, string[]> = {};
  for (const name of Object.keys(sources)) {
    const file = program.getSourceFile(join(here, name))!;
    out[name] = [...program.getSyntacticDiagnostics(file), ...program.getSemanticDiagnostics(file)].map((d) =>
      ts.flattenDiagnosticMessageText(d.messageText, '\n'),
    );
  }
  return out;
}

const literal = (value: unknown) => JSON.stringify(value, null, 2);

describe('the protocol examples', () => {
  it('fit the pages types key for key', { timeout: 60_000 }, () => {
    const settings = example('default-settings.json');
    const setup = Object.values(example('setup-status.json'));
    const dictation = Object.values(example('dictation-status.json'));
    const events = Object.values(example('dictation-events.json'));
    const indicator = Object.values(example('indicator-updates.json'));
    const updates = Object.values(example('update-status.json'));
    const start = messages.start;
    const recordings = example('recordings.json');
    const notes = example<Record<string, Record<string, unknown>>>('notes.json');
    const source = `
      import type { DictationStatus, Settings, SetupStatus, UpdateStatus, VoiceCommand } from './shared/types';
      import type { DictationEvent } from './engine/engine';
      import type { CleanupContext } from './engine/text';
      import type { Update } from './indicator/logic';
      export const settings: Settings = ${literal(settings)};
      export const setup: SetupStatus[] = ${literal(setup)};
      export const dictation: DictationStatus[] = ${literal(dictation)};
      export const events: DictationEvent[] = ${literal(events)};
      export const indicator: Update[] = ${literal(indicator)};
      export const updates: UpdateStatus[] = ${literal(updates)};
      export const commands: VoiceCommand[] | null = ${literal(start.commands)};
      export const context: CleanupContext = ${literal(messages.context.context)};
      export const layers: Record<string, boolean>[] = [${literal(start.layers)}, ${literal(messages.layers.layers)}];
      import type { ListWindow, RecordingChange, RecordingInfo, RecordingStatus, Utterance, WindowArgs } from './main/recordings/recordings-logic';
      export const list: RecordingInfo[] = ${literal(recordings.list)};
      export const windowArgs: WindowArgs = ${literal(recordings.windowArgs)};
      export const window: ListWindow = ${literal(recordings.window)};
      export const changes: RecordingChange[] = [${literal(recordings.changed)}, ${literal(recordings.removed)}];
      export const status: RecordingStatus = ${literal(recordings.status)};
      export const transcript: Utterance[] = ${literal(recordings.transcript)};
      export const utterance: { id: string; utterance: Utterance; voice: number | null } = ${literal(recordings.utteranceEvent)};
      import type { NoteOptions, NotesPage, Sending } from './main/notes/notes-logic';
      export const noteOptions: NoteOptions = ${literal(notes.options)};
      export const notesPage: NotesPage = ${literal(notes.page)};
      export const sends: { id: string; sending: Sending }[] = ${literal(Object.values(notes.sending))};
    `;
    const errors = typeErrors({
      'protocol-examples.check.ts': source,
      // The check itself refuses a record the types don't have.
      'protocol-wrong.check.ts': `import type { DictationStatus } from './shared/types';
        export const wrong: DictationStatus = { state: 'done', text: 'x' };`,
    });
    expect(errors['protocol-examples.check.ts']).toEqual([]);
    expect(errors['protocol-wrong.check.ts']).not.toEqual([]);
  });

  it('name every message type the engine page handles, and the page handles each', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const sent: string[] = [];
    installTestBridge({
      transcribe: () => '',
      dictation_event: (args) => {
        sent.push(((args as { event: { type: string } }).event).type);
        return null;
      },
      cleanup_text: (args) => (args as { text: string }).text,
      debug_event: () => null,
    });
    const recordings: string[] = [];
    const tracks: RecordingTracks = { handle: (m) => recordings.push(m.type), feed: () => undefined };
    const engine = new Engine({ invoke, vad: levelVad().factory, tracks, interimIntervalMs: 60_000 });

    engine.handle(messages.start);
    expect(engine.currentId).toBe(messages.start.id);
    for (const type of ['context', 'layers', 'checkpoint']) engine.handle(messages[type]);
    expect(engine.currentId).toBe(messages.start.id);
    engine.handle(messages.stop);
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
    expect(sent).toEqual(['final']);

    engine.handle(messages.start);
    engine.handle(messages.cancel);
    await vi.waitFor(() => expect(engine.currentId).toBeNull());
    expect(sent).toEqual(['final']);

    for (const type of ['recordingStart', 'recordingStop', 'recordingReplay']) engine.handle(messages[type]);
    expect(recordings).toEqual(['recordingStart', 'recordingStop', 'recordingReplay']);

    expect(warn).not.toHaveBeenCalled();
    expect(Object.keys(messages).sort()).toEqual(
      ['start', 'context', 'layers', 'checkpoint', 'stop', 'cancel', 'recordingStart', 'recordingStop', 'recordingReplay'].sort(),
    );
    for (const [type, message] of Object.entries(messages)) expect(message.type).toBe(type);
  });

  it('show each stored shortcut with its label', () => {
    const labels = example<{ accelerator: string; label: string }[]>('shortcut-labels.json');
    expect(labels.length).toBeGreaterThan(0);
    for (const { accelerator, label } of labels) expect(displayAccelerator(accelerator), accelerator).toBe(label);
  });

  it('are the arguments of an export and the answers to a microphone request', async () => {
    const save = example<Record<string, { path: string; contents: string; filters?: { name: string; extensions: string[] }[] }>>(
      'save-text-file.json',
    );
    const bridge = installTestBridge({ save_text_file: () => null, request_microphone: () => 'granted' });
    for (const args of Object.values(save)) await api.saveTextFile(args.path, args.contents, args.filters?.[0]);
    expect(bridge.calls.map((c) => c.args)).toEqual(Object.values(save));
    const answers: Access[] = Object.values(example<Record<string, Access>>('microphone-access.json'));
    expect(answers.every((a) => a === 'granted' || a === 'denied')).toBe(true);
  });

  it('are the account states the account area and panel show', { timeout: 60_000 }, () => {
    const states = example<Record<string, Account>>('account.json');
    const errors = typeErrors({
      'protocol-account.check.ts': `import type { Account } from './shared/types';
        export const states: Account[] = ${literal(Object.values(states))};`,
    });
    expect(errors['protocol-account.check.ts']).toEqual([]);
    const shown = Object.fromEntries(
      Object.entries(states).map(([name, a]) => [
        name,
        a.state === 'signedIn' ? [displayName(a.user), panelLine(a.user), thisRunOnly(a)] : a.state,
      ]),
    );
    expect(shown).toEqual({
      signedOut: 'signedOut',
      signedIn: ['Ann', 'ann@example.com · Pro plan', false],
      userUnknown: ['Signed in', '', false],
      thisRunOnly: ['bob@example.com', '', true],
    });
  });
});

afterEach(() => {
  delete (globalThis as unknown as Window).__MIVONA_TEST_BRIDGE__;
  vi.restoreAllMocks();
});
