import { describe, expect, it } from 'vitest';
import type { User } from '../../shared/types';
import { areaLine, avatarLetter, displayName, panelLine, planCaption, planLine, thisRunOnly } from './account-logic';

const user = (patch: Partial<User>): User => ({
  id: 'u1', email: 'ann@example.com', firstName: null, plan: null, admin: false, ...patch,
});

describe('account area and panel texts', () => {
  it.each([
    ['first name', user({ firstName: 'ann' }), 'A', 'ann', 'ann@example.com'],
    ['e-mail only, with a plan', user({ plan: 'pro' }), 'A', 'ann@example.com', 'Pro plan'],
    ['empty first name falls back to the e-mail', user({ firstName: '' }), 'A', 'ann@example.com', ''],
    ['a name outside the basic plane keeps its letter whole', user({ firstName: '𝒜lice' }), '𝒜', '𝒜lice', 'ann@example.com'],
    ['an emoji name', user({ firstName: '😀 Sam' }), '😀', '😀 Sam', 'ann@example.com'],
    ['an accented name', user({ firstName: 'élodie' }), 'É', 'élodie', 'ann@example.com'],
    ['no user record', null, '?', 'Signed in', ''],
    ['nothing known', user({ email: '' }), '?', 'Signed in', ''],
  ])('%s', (_name, u, letter, name, below) => {
    expect(avatarLetter(u)).toBe(letter);
    expect(displayName(u)).toBe(name);
    expect(areaLine(u)).toBe(below);
  });

  it.each([
    [null, '', ''],
    ['free', 'Free plan', 'Free plan'],
    ['pro', 'Pro plan', 'Pro plan'],
    ['team', 'Team plan', 'team'],
    ['éclair', 'Éclair plan', 'éclair'],
    ['𝒷eta', '𝒷eta plan', '𝒷eta'],
  ])('plan %s', (plan, line, caption) => {
    expect(planLine(plan)).toBe(line);
    expect(planCaption(plan)).toBe(caption);
  });

  it('the panel line puts the e-mail before the plan only under a first name', () => {
    expect(panelLine(user({ firstName: 'Ann', plan: 'pro' }))).toBe('ann@example.com · Pro plan');
    expect(panelLine(user({ plan: 'free' }))).toBe('Free plan');
    expect(panelLine(user({}))).toBe('');
    expect(panelLine(null)).toBe('');
  });

  it('a session held for this run only is said so', () => {
    expect(thisRunOnly({ state: 'signedIn', user: null, thisRunOnly: true })).toBe(true);
    expect(thisRunOnly({ state: 'signedIn', user: null })).toBe(false);
    expect(thisRunOnly({ state: 'signedOut' })).toBe(false);
  });
});
