// The page theme: "auto" follows the system's light or dark mode, "light" and "dark" force a
// palette through the root element's theme attribute.

import type { Appearance } from '../../shared/types';

export function applyTheme(appearance: Appearance, root: HTMLElement = document.documentElement): void {
  if (appearance === 'light' || appearance === 'dark') root.setAttribute('data-theme', appearance);
  else root.removeAttribute('data-theme');
}
