import { describe, expect, it } from 'vitest';
import { createRespeller, fitToCaret, rejoinPauses } from './text';

describe('createRespeller', () => {
  const spell = createRespeller(['  Mivona ', 'GitHub Actions', 'C++', '$5 plan', 'a|b', 'K8s', '', 'github']);

  it.each([
    ['we use mivona daily', 'we use Mivona daily'],
    ['push to github   actions today', 'push to GitHub Actions today'],
    ['push to github\nactions', 'push to GitHub Actions'],
    ['githubactions and github-actions', 'githubactions and github-actions'],
    ["mivona's own", "Mivona's own"],
    ['mivonas', 'mivonas'],
    ['write c++ now', 'write C++ now'],
    ['the $5 PLAN', 'the $5 plan'],
    ['A|B and a or b', 'a|b and a or b'],
    ['k8s2 but k8s', 'k8s2 but K8s'],
    ['GITHUB alone', 'github alone'],
  ])('%j becomes %j', (input, output) => {
    expect(spell(input)).toBe(output);
  });

  it('returns the text unchanged without words, and a later spelling wins among equals', () => {
    expect(createRespeller(['', '  '])('any text')).toBe('any text');
    expect(createRespeller(['NASA', 'Nasa'])('nasa')).toBe('Nasa');
  });

  it('survives words that are not valid patterns on their own', () => {
    const spell = createRespeller(['(', '[a-', '\\', '*', 'x{2}', '?']);
    expect(spell('a ( b [A- c \\ d * e X{2} f ?')).toBe('a ( b [a- c \\ d * e x{2} f ?');
  });
});

describe('rejoinPauses', () => {
  it.each([
    ['I went to the. Work was fine', 'I went to the work was fine'],
    ['Talk to the. Meeting room', 'Talk to the Meeting room'],
    ['Call my. I think so', 'Call my I think so'],
    ["Ask if. I'm late", "Ask if I'm late"],
    ['We met. then we left', 'We met then we left'],
    ['See Mr. smith later', 'See Mr. smith later'],
    ['Item no. five', 'Item no. five'],
    ['It was 3. then more', 'It was 3. then more'],
    ['version 2.5. next', 'version 2.5. next'],
    ['We met. Then we left', 'We met. Then we left'],
    ['That’s. Work', 'That’s work'],
    ["it's. Great", "it's Great"],
  ])('%j becomes %j', (input, output) => {
    expect(rejoinPauses(input)).toBe(output);
  });
});

describe('fitToCaret', () => {
  it.each([
    ['The report', 'see ', 'the report'],
    ['The report', 'Done.', 'The report'],
    ['The report', 'Done.  ', 'The report'],
    ['The report', 'Note:', 'The report'],
    ['The report', 'line\n', 'The report'],
    ['The report', '', 'The report'],
    ['I think', 'so ', 'I think'],
    ["I'm here", 'so ', "I'm here"],
    ['Berlin is big', 'I love ', 'berlin is big'],
    ['Berlin is big', 'We flew to Berlin, and ', 'Berlin is big'],
    ['Berlin is big', 'Berlin is where ', 'berlin is big'],
    ['Berlins', 'we saw, Berlin ', 'berlins'],
    ['lower start', 'see ', 'lower start'],
    ['C++ rocks', 'and, C++ ', 'C++ rocks'],
  ])('%j after %j becomes %j', (text, before, output) => {
    expect(fitToCaret(text, { before })).toBe(output);
  });

  it('keeps custom words and names found anywhere in the context', () => {
    expect(fitToCaret('Mivona works', { before: 'so ', vocabulary: ['Mivona'] })).toBe('Mivona works');
    expect(fitToCaret('Anna said', { before: 'so ', window: 'Chat with, Anna' })).toBe('Anna said');
    expect(fitToCaret('Anna said', { before: 'so ', after: 'Anna' })).toBe('anna said');
    expect(fitToCaret('Anna said', undefined)).toBe('Anna said');
  });
});
