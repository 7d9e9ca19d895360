import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// The pages' font declarations. WebKitGTK makes a new font face for every weight of a variable
// font each time it builds a page's fonts again and keeps the old ones, so the main window grew
// with every dictation: the font ships in fixed weights, each weight the style sheets use in
// each script the variable font covered.
const src = resolve(__dirname, '..');
const pages = resolve(src, '..');

function cssFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cssFiles(path);
    return name.endsWith('.css') ? [path] : [];
  });
}

const faces = [...readFileSync(join(src, 'shared/style.css'), 'utf8').matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => {
  const field = (name: string) => new RegExp(`${name}:\\s*([^;]+);`).exec(m[1])?.[1].trim() ?? '';
  return { family: field('font-family'), weight: field('font-weight'), src: field('src') };
});
const fileOf = (face: { src: string }) => /url\('([^']+)'\)/.exec(face.src)?.[1] ?? '';

describe('the font declarations', () => {
  it('are fixed-weight files of Plus Jakarta Sans that exist', () => {
    expect(faces.length).toBeGreaterThan(0);
    for (const face of faces) {
      expect(face.family).toBe("'Plus Jakarta Sans'");
      expect(face.weight).toMatch(/^\d00$/);
      expect(face.src).toMatch(/format\('woff2'\)$/);
      expect(fileOf(face)).toMatch(new RegExp(`-${face.weight}-normal\\.woff2$`));
      expect(existsSync(join(pages, 'node_modules', fileOf(face))), fileOf(face)).toBe(true);
    }
  });

  it('cover every weight the style sheets use, in each script', () => {
    const used = new Set<string>();
    for (const file of cssFiles(src))
      for (const m of readFileSync(file, 'utf8').matchAll(/font-weight:\s*(\d+)/g)) used.add(m[1]);
    expect(used.size).toBeGreaterThan(0);
    for (const weight of used)
      for (const script of ['latin', 'latin-ext', 'vietnamese'])
        expect(faces.some((f) => f.weight === weight && fileOf(f).endsWith(`-${script}-${weight}-normal.woff2`)),
          `${script} ${weight}`).toBe(true);
  });
});
