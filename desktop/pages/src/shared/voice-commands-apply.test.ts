import { describe, expect, it } from 'vitest';
import type { VoiceCommand } from './types';
import { commandCategory, compileVoiceCommands, mergeVoiceCommands, type KeywordHeard } from './voice-commands';

const builtIns = compileVoiceCommands(mergeVoiceCommands(null));

describe('voice commands', () => {
  it.each([
    ['Hello. New line. How are you', 'Hello.\nHow are you'],
    ['the period of time', 'the period of time'],
    ['I went home period and then left', 'I went home period and then left'],
    ['I went home period', 'I went home.'],
    ['press enter now', 'press enter now'],
    ['send it, press enter', 'send it\r'],
    ['press enter and go', 'press enter and go'],
    ['numbered item milk. numbered item eggs.', '1. Milk\n2. Eggs'],
    ['numbered item milk numbered item eggs', '1. Milk numbered item eggs'],
    ['numbered item numbered item', '1. \n2. '],
    ['numbered item a. new paragraph numbered item b', '1. A\n\n1. B'],
    ['bullet point milk. bullet point eggs.', '- Milk\n- Eggs'],
    ['bullet point wait..', '- Wait..'],
    ['I like apples. I like pears, scratch that. I like plums', 'I like apples. I like plums'],
    ['scratch that hello', 'Hello'],
    ['one comma two', 'one comma two'],
    ['one comma, two', 'one, two'],
    ['stop right there full stop', 'stop right there.'],
    ['Is it done question mark. yes', 'Is it done? Yes'],
    ['New-Line first', '\nFirst'],
    ['Hello new paragraph. world', 'Hello\n\nWorld'],
    ["new line's meaning", "new line's meaning"],
    ['colonoscopy is fine', 'colonoscopy is fine'],
  ])('%j becomes %j', (input, output) => {
    expect(builtIns(input)).toBe(output);
  });

  it('keeps text written before a command out of reach of later trimming', () => {
    // The comma that "comma" inserted must survive the "period" that follows right after it.
    expect(builtIns('a comma, period.')).toBe('a,.');
  });

  it('tells the keyword callback what was heard and what it did', () => {
    const heard: KeywordHeard[] = [];
    const f = compileVoiceCommands(mergeVoiceCommands(null), (h) => heard.push(h));
    f('hello. new line world. new paragraph bullet point x. numbered item y, comma z. scratch that done, press enter');
    expect(heard).toEqual([
      { phrase: 'new line', action: 'new line' },
      { phrase: 'new paragraph', action: 'new paragraph' },
      { phrase: 'bullet point', action: 'bullet point' },
      { phrase: 'numbered item', action: 'numbered item' },
      { phrase: 'comma', action: 'insert ,' },
      { phrase: 'scratch that', action: 'scratch that' },
      { phrase: 'press enter', action: 'press enter' },
    ]);
  });

  it('inserts text commands anywhere and keeps their punctuation', () => {
    const f = compileVoiceCommands([{ say: 'my email', enabled: true, does: 'insert', text: 'me@example.com' }]);
    expect(f('write to my email, thanks')).toBe('write to me@example.com, thanks');
  });

  it('matches phrases with regex metacharacters literally and replaces them literally', () => {
    const f = compileVoiceCommands([
      { say: 'c++', enabled: true, does: 'insert', text: '$& $1 $$' },
      { say: 'a|b', enabled: true, does: 'insert', text: 'pipe' },
      { say: '(x)', enabled: true, does: 'insert', text: 'paren' },
    ]);
    expect(f('use c++ here')).toBe('use $& $1 $$ here');
    expect(f('say a|b or a or b')).toBe('say pipe or a or b');
    expect(f('(x) x')).toBe('paren x');
  });

  it('prefers the longer phrase, ignores disabled and blank ones, and lets a later equal phrase win', () => {
    const list: VoiceCommand[] = [
      { say: 'new', enabled: true, does: 'insert', text: 'N' },
      { say: 'new thing', enabled: true, does: 'insert', text: 'NT' },
      { say: 'gone', enabled: false, does: 'insert', text: 'G' },
      { say: '   ', enabled: true, does: 'insert', text: 'B' },
      { say: 'dup', enabled: true, does: 'insert', text: 'first' },
      { say: 'DUP', enabled: true, does: 'insert', text: 'second' },
    ];
    const f = compileVoiceCommands(list);
    expect(f('a new thing and new gone dup')).toBe('a NT and N gone second');
    expect(compileVoiceCommands([{ say: 'x', enabled: false, does: 'submit' }])('x')).toBe('x');
  });

  it('derives categories from the action and the inserted text', () => {
    const c = (does: VoiceCommand) => commandCategory(does);
    expect([
      c({ say: '', enabled: true, does: 'insert', text: '…?' }),
      c({ say: '', enabled: true, does: 'insert', text: ' \n\t' }),
      c({ say: '', enabled: true, does: 'insert', text: '.x' }),
      c({ say: '', enabled: true, does: 'scratchThat' }),
      c({ say: '', enabled: true, does: 'listItem', style: 'bullet' }),
      c({ say: '', enabled: true, does: 'submit' }),
    ]).toEqual(['punctuation', 'break', 'text', 'scratch', 'list', 'submit']);
  });
});
