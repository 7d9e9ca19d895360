// What the account area and the account panel show for an account status. Texts are cut and
// upper-cased on characters, never on UTF-16 halves, so a name that starts with an emoji or
// a letter outside the basic plane keeps it whole.

import type { Account, User } from '../../shared/types';

// The service's two plan values and their captions; any other value is shown as it comes.
const PLAN_CAPTIONS: Record<string, string> = { free: 'Free plan', pro: 'Pro plan' };

export const SIGNUP_URL = 'https://mivona.io';
export const SIGNUP_SITE = 'mivona.io';

function firstCharacter(text: string | null | undefined): string {
  if (!text) return '';
  const [first] = Array.from(text);
  return first ?? '';
}

// The plan with its first character upper-cased and " plan" after it, for the account area.
export function planLine(plan: string | null | undefined): string {
  if (!plan) return '';
  const first = firstCharacter(plan);
  return `${first.toUpperCase()}${plan.slice(first.length)} plan`;
}

export function planCaption(plan: string | null | undefined): string {
  if (!plan) return '';
  return PLAN_CAPTIONS[plan] ?? plan;
}

export function avatarLetter(user: User | null): string {
  return (firstCharacter(user?.firstName) || firstCharacter(user?.email) || '?').toUpperCase();
}

export function displayName(user: User | null): string {
  return user?.firstName || user?.email || 'Signed in';
}

// The account area's second line: the e-mail under a first name, else the plan.
export function areaLine(user: User | null): string {
  if (user?.firstName) return user.email;
  return planLine(user?.plan);
}

// The account panel's muted line: "email · " under a first name, then the plan caption.
export function panelLine(user: User | null): string {
  const parts: string[] = [];
  if (user?.firstName) parts.push(`${user.email} · `);
  parts.push(planCaption(user?.plan));
  return parts.join('');
}

// True while the session is held for this run only (no keyring on this computer).
export function thisRunOnly(account: Account): boolean {
  return account.state === 'signedIn' && account.thisRunOnly === true;
}

export const isBlank = (text: string) => text.trim() === '';
