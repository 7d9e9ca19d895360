import { describe, expect, it } from 'vitest';
import { compileVoiceCommands, mergeVoiceCommands } from '../shared/voice-commands';
import type { Batch, LiveCleanup } from './cleanup';
import { finalStages, type StagedDictation } from './stages';
import { createRespeller, fitToCaret, identity, rejoinPauses, type CleanupContext } from './text';

function dictation(over: Partial<StagedDictation> = {}): StagedDictation {
  return {
    rejoin: rejoinPauses,
    spell: createRespeller(['Mivona']),
    commands: compileVoiceCommands(mergeVoiceCommands(null)),
    fit: fitToCaret,
    cleanup: null,
    applyCleanup: false,
    cleanupContext: undefined,
    routeLog: [],
    ...over,
  };
}

// A clean-up that answers with the given text and batches, and remembers what it was given.
function finishing(text: string, chunks: Batch[]) {
  const given: { text: string; context?: CleanupContext }[] = [];
  const cleanup: LiveCleanup = {
    offer: () => undefined,
    live: (t) => t,
    finish: async (t, context) => {
      given.push({ text: t, context });
      return { text, chunks };
    },
  };
  return { cleanup, given };
}

const batch = (over: Partial<Batch>): Batch => ({ source: 's', cleaned: 's', rejected: null, ms: 10, early: false, ...over });

describe('finalStages', () => {
  it('records only the stages that changed the text, in order', async () => {
    const raw = 'Sometimes I talked to the. Team about mivona, new line Then it worked';
    const result = await finalStages(dictation({ cleanupContext: { before: 'then ' } }), raw);
    expect(result).toEqual({
      text: 'sometimes I talked to the team about Mivona\nThen it worked',
      stages: [
        { label: 'Transcribed', text: raw },
        { label: 'Pause periods rejoined', text: 'Sometimes I talked to the team about mivona, new line Then it worked' },
        { label: 'Vocabulary', text: 'Sometimes I talked to the team about Mivona, new line Then it worked' },
        { label: 'Voice commands', text: 'Sometimes I talked to the team about Mivona\nThen it worked' },
        { label: 'Fitted to the text before the cursor', text: 'sometimes I talked to the team about Mivona\nThen it worked' },
      ],
    });
  });

  it('leaves everything alone when no stage applies', async () => {
    const off = dictation({ rejoin: identity, spell: identity, commands: identity, fit: identity });
    expect(await finalStages(off, 'Hello. World')).toEqual({ text: 'Hello. World', stages: [{ label: 'Transcribed', text: 'Hello. World' }] });
  });

  it('keeps the Return of "press enter" out of clean-up and fitting and puts it back at the end', async () => {
    const c = finishing('Send it.', [batch({ source: 'send it', cleaned: 'Send it.', ms: 20 })]);
    const result = await finalStages(dictation({ cleanup: c.cleanup, applyCleanup: true, routeLog: ['apple (20 ms)'] }), 'send it press enter');
    expect(c.given).toEqual([{ text: 'send it', context: undefined }]);
    expect(result.text).toBe('Send it.\r');
    expect(result.cleanup).toBe('applied');
    expect(result.stages.map((s) => [s.label, s.text])).toEqual([
      ['Transcribed', 'send it press enter'],
      ['Voice commands', 'send it\r'],
      ['Cleanup', 'Send it.'],
    ]);
    expect(result.stages[2].detail).toBe('1 batch (at the end 20 ms)\napple (20 ms)');
  });

  it('describes the batches, the rejected ones and the route log in the clean-up stage', async () => {
    const c = finishing('One. two', [
      batch({ source: 'one ', cleaned: 'One. ', ms: 120, early: true }),
      batch({ source: ' two ', cleaned: ' two ', ms: 300, rejected: 'added text: "two and more"' }),
    ]);
    const routeLog = ['apple (120 ms)', 'apple (300 ms)'];
    const result = await finalStages(dictation({ cleanup: c.cleanup, applyCleanup: true, routeLog }), 'one two');
    expect(result.stages.at(-1)).toEqual({
      label: 'Cleanup',
      detail: [
        '2 batches, 1 while you talked (early 120 ms, at the end 300 ms)',
        'kept the original of "two": added text: "two and more"',
        'apple (120 ms)',
        'apple (300 ms)',
      ].join('\n'),
      text: 'One. two',
    });
    expect(result.cleanup).toBe('applied');
  });

  it('reports that the original was kept when every batch was rejected, even with the text unchanged', async () => {
    const c = finishing('hello there', [batch({ source: 'hello there', cleaned: 'hello there', rejected: 'no answer within 4500 ms' })]);
    const result = await finalStages(dictation({ cleanup: c.cleanup, applyCleanup: true }), 'hello there');
    expect(result.cleanup).toBe('kept the original: no answer within 4500 ms');
    expect(result.stages.at(-1)!.label).toBe('Cleanup');
  });

  it.each([
    ['the stop asked for none', false, 'hello'],
    ['the text is blank', true, '   '],
  ])('runs no clean-up when %s', async (_, applyCleanup, raw) => {
    const c = finishing('X', []);
    const result = await finalStages(dictation({ cleanup: c.cleanup, applyCleanup }), raw);
    expect(c.given).toEqual([]);
    expect(result.cleanup).toBeUndefined();
    expect('cleanup' in result).toBe(false);
  });
});
