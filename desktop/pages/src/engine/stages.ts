// The final result's stages: each text stage in turn, recorded where it changed the text (or
// has something to say), so the history shows how the spoken text became the written one.

import type { Batch, LiveCleanup } from './cleanup';
import type { CleanupContext, TextFunction } from './text';

export interface Stage {
  label: string;
  detail?: string;
  text: string;
}

export interface StagedDictation {
  rejoin: TextFunction;
  spell: TextFunction;
  commands: TextFunction;
  fit: (text: string, context: CleanupContext | undefined) => string;
  cleanup: LiveCleanup | null;
  applyCleanup: boolean;
  cleanupContext: CleanupContext | undefined;
  routeLog: readonly string[];
}

export interface FinalText {
  text: string;
  cleanup?: string;
  stages: Stage[];
}

export async function finalStages(d: StagedDictation, raw: string): Promise<FinalText> {
  const stages: Stage[] = [{ label: 'Transcribed', text: raw }];
  let text = raw;
  const record = (label: string, next: string, detail?: string) => {
    if (next === text && detail === undefined) return;
    stages.push(detail === undefined ? { label, text: next } : { label, detail, text: next });
    text = next;
  };

  record('Pause periods rejoined', d.rejoin(text));
  record('Vocabulary', d.spell(text));
  record('Voice commands', d.commands(text));

  const submit = text.endsWith('\r');
  text = text.replace('\r', '');

  let outcome: string | undefined;
  if (d.cleanup && d.applyCleanup && text.trim() !== '') {
    const { text: cleaned, chunks } = await d.cleanup.finish(text, d.cleanupContext);
    record('Cleanup', cleaned, cleanupDetail(chunks, d.routeLog));
    const rejected = chunks.length > 0 && chunks.every((c) => c.rejected !== null);
    outcome = rejected ? `kept the original: ${chunks[0].rejected}` : 'applied';
  }

  record('Fitted to the text before the cursor', d.fit(text, d.cleanupContext));
  if (submit) text += '\r';
  return outcome === undefined ? { text, stages } : { text, cleanup: outcome, stages };
}

function cleanupDetail(chunks: readonly Batch[], routeLog: readonly string[]): string {
  const n = chunks.length;
  const early = chunks.filter((c) => c.early).length;
  let head = `${n} batch${n === 1 ? '' : 'es'}`;
  if (early > 0) head += `, ${early} while you talked`;
  if (n > 0) head += ` (${chunks.map((c) => `${c.early ? 'early' : 'at the end'} ${c.ms} ms`).join(', ')})`;
  const lines = [head];
  for (const c of chunks) {
    if (c.rejected !== null) lines.push(`kept the original of ${JSON.stringify(c.source.trim())}: ${c.rejected}`);
  }
  return [...lines, ...routeLog].join('\n');
}
