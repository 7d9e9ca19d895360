import { describe, expect, it } from 'vitest';
import type { VoiceCommand } from './types';
import { BUILTIN_VOICE_COMMANDS, mergeVoiceCommands } from './voice-commands';

const ids = (list: VoiceCommand[]) => list.map((c) => c.id ?? `(${c.say})`);
const builtinIds = BUILTIN_VOICE_COMMANDS.map((c) => c.id);

describe('merging voice commands with the built-ins', () => {
  it('gives the sixteen built-ins for no list and for an empty list', () => {
    expect(BUILTIN_VOICE_COMMANDS).toHaveLength(16);
    expect(ids(mergeVoiceCommands(null))).toEqual(builtinIds);
    expect(ids(mergeVoiceCommands([]))).toEqual(builtinIds);
  });

  it('keeps the given order, gives a twin of a built-in its id, and adds only the missing built-ins', () => {
    const given: VoiceCommand[] = [
      { say: 'my sig', enabled: true, does: 'insert', text: 'Best, Ana' },
      { say: 'comma', enabled: false, does: 'insert', text: ',' },
      { id: 'press-enter', say: 'send it', enabled: true, does: 'submit' },
      { say: 'period', enabled: true, does: 'scratchThat' },
    ];
    const merged = mergeVoiceCommands(given);
    expect(ids(merged.slice(0, 4))).toEqual(['(my sig)', 'comma', 'press-enter', '(period)']);
    expect(merged[1].enabled).toBe(false);
    expect(merged).toHaveLength(4 + 14);
    expect(ids(merged.slice(4))).toEqual(builtinIds.filter((id) => id !== 'comma' && id !== 'press-enter'));
  });

  it('writes a matched id first, as the stored form does, and never changes the input', () => {
    const given: VoiceCommand[] = [{ say: 'comma', enabled: true, does: 'insert', text: ',' }];
    const merged = mergeVoiceCommands(given);
    expect(Object.keys(merged[0])).toEqual(['id', 'say', 'enabled', 'does', 'text']);
    expect(given[0]).not.toHaveProperty('id');
    merged[2].enabled = false;
    expect(BUILTIN_VOICE_COMMANDS[1].enabled).toBe(true);
  });
});
