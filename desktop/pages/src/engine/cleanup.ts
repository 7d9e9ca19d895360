// Clean-up of a dictation's wording and punctuation through clean-up routes, with guards that
// keep the spoken text whenever a reply can't be trusted, and a bench for failing routes.

import { errorText } from '../shared/errors';
import { contextText, type CleanupContext } from './text';

export interface RefineRequest {
  text: string;
  context?: CleanupContext;
}

export interface Route {
  name: string;
  refine(request: RefineRequest, signal: AbortSignal): Promise<string>;
  timeoutMs: number;
}

export interface RouteHealth {
  name: string;
  failures: number;
  benchedUntil: number | null;
}

export interface RouterOptions {
  failuresToBench?: number;
  benchMs?: number;
  now?: () => number;
  onAttempt?: (line: string) => void;
}

export interface Router {
  refine(request: RefineRequest, signal: AbortSignal): Promise<string>;
  health(): RouteHealth[];
}

// Fails with `message` after `ms` unless cleared first.
function deadline(ms: number, message: string): { promise: Promise<never>; clear(): void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const promise = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  promise.catch(() => undefined);
  return { promise, clear: () => clearTimeout(timer) };
}

// An abort controller that follows `outer` until untied.
function tiedController(outer: AbortSignal): { controller: AbortController; untie(): void } {
  const controller = new AbortController();
  const follow = () => controller.abort(outer.reason);
  if (outer.aborted) follow();
  else outer.addEventListener('abort', follow, { once: true });
  return { controller, untie: () => outer.removeEventListener('abort', follow) };
}

function abortedError(signal: AbortSignal): unknown {
  return signal.reason ?? new Error('aborted');
}

export function createRouter(routes: readonly Route[], options: RouterOptions = {}): Router {
  const failuresToBench = options.failuresToBench ?? 2;
  const benchMs = options.benchMs ?? 60_000;
  const now = options.now ?? Date.now;
  const state = routes.map((r) => ({ route: r, failures: 0, benchedUntil: null as number | null }));

  return {
    async refine(request, signal) {
      let last: unknown = null;
      for (const s of state) {
        if (s.benchedUntil !== null && s.benchedUntil > now()) continue;
        const started = now();
        const { controller, untie } = tiedController(signal);
        const timer = deadline(s.route.timeoutMs, `${s.route.name} took over ${s.route.timeoutMs} ms`);
        try {
          const reply = await Promise.race([s.route.refine(request, controller.signal), timer.promise]);
          s.failures = 0;
          s.benchedUntil = null;
          options.onAttempt?.(`${s.route.name} (${Math.round(now() - started)} ms)`);
          return reply;
        } catch (e) {
          if (signal.aborted) throw abortedError(signal);
          last = e;
          s.failures += 1;
          // Only a success resets the count, so a route that failed after its bench is benched again.
          if (s.failures >= failuresToBench) s.benchedUntil = now() + benchMs;
          options.onAttempt?.(`${s.route.name} failed after ${Math.round(now() - started)} ms: ${errorText(e)}`);
        } finally {
          timer.clear();
          untie();
          controller.abort();
        }
      }
      throw last ?? new Error('no routes');
    },
    health: () => state.map((s) => ({ name: s.route.name, failures: s.failures, benchedUntil: s.benchedUntil })),
  };
}

// ---- guard ----

const WORD = /[\p{L}\p{N}'’]+/gu;
const wordsOf = (s: string): string[] => s.toLowerCase().match(WORD) ?? [];
const lineFeeds = (s: string) => s.split('\n').length - 1;

const NUMBER_WORDS: Record<string, number> = {
  zero: 0, one: 1, two: 2, three: 3, four: 4, five: 5, six: 6, seven: 7, eight: 8, nine: 9, ten: 10,
  eleven: 11, twelve: 12, thirteen: 13, fourteen: 14, fifteen: 15, sixteen: 16, seventeen: 17, eighteen: 18,
  nineteen: 19, twenty: 20, thirty: 30, forty: 40, fifty: 50, sixty: 60, seventy: 70, eighty: 80, ninety: 90,
  hundred: 100, thousand: 1000,
};

// Every number a text mentions, in digits or words: "twenty five" gives 20, 5 and 25; "five
// hundred" gives 5, 100 and 500.
export function numbersOf(text: string): Set<string> {
  const found = new Set<string>();
  let previous: number | null = null;
  for (const [token] of text.toLowerCase().matchAll(/\d+(?:[.,]\d+)*|[a-z]+/g)) {
    if (/^\d/.test(token)) {
      found.add(canonical(token.replace(/,/g, '')));
      previous = null;
      continue;
    }
    const value = NUMBER_WORDS[token];
    if (value === undefined) {
      previous = null;
      continue;
    }
    found.add(String(value));
    if (previous !== null) {
      if (previous >= 20 && previous % 10 === 0 && value < 10) found.add(String(previous + value));
      if (value >= 100) found.add(String(previous * value));
    }
    previous = value;
  }
  return found;
}

const canonical = (digits: string) => {
  const n = Number(digits);
  return Number.isFinite(n) ? String(n) : digits;
};

function repeatsBefore(source: string[], reply: string[], before: string[]): boolean {
  for (let n = Math.min(before.length, reply.length - 1); n >= 2; n--) {
    const tail = before.slice(before.length - n);
    const same = (a: string[]) => a.length >= n && tail.every((w, i) => a[i] === w);
    if (same(reply) && !same(source)) return true;
  }
  return false;
}

// Why a clean-up reply can't replace the spoken text, or null when it can.
export function rejectReason(request: RefineRequest, reply: string): string | null {
  const s = request.text;
  const around = contextText(request.context);
  const sw = wordsOf(s);
  const rw = wordsOf(reply);
  if (reply.trim() === '') return 'empty output';
  if (lineFeeds(reply) !== lineFeeds(s)) return 'changed the line breaks';
  if (s.trim().endsWith('?') && !reply.includes('?')) return 'answered a question';
  if (repeatsBefore(sw, rw, wordsOf(request.context?.before ?? ''))) return 'repeated the text before it';
  if (rw.length > 1.25 * sw.length + 3) return 'added text';
  if (sw.length >= 8 && rw.length < 0.4 * sw.length) return 'dropped too much';
  const known = new Set([...numbersOf(s), ...numbersOf(around)]);
  for (const n of numbersOf(reply)) if (!known.has(n)) return 'changed a number';
  const vocabulary = new Set([...sw, ...wordsOf(around)]);
  const unknown = rw.filter((w) => !vocabulary.has(w)).length;
  if (unknown > Math.max(2, 0.3 * rw.length) || unknown > rw.length - unknown) return 'rewrote the text';
  return null;
}

// Strips what language models like to wrap around an answer.
function unwrap(reply: string, source: string): string {
  let r = reply.trim();
  const tagged = /^<dictation>([\s\S]*)<\/dictation>$/u.exec(r);
  if (tagged) r = tagged[1].trim();
  if (!source.trim().startsWith('"')) {
    const quoted = /^"([\s\S]*)"$/u.exec(r) ?? /^“([\s\S]*)”$/u.exec(r);
    if (quoted) r = quoted[1];
  }
  return r;
}

export interface RefineGuard {
  // Always answers: the accepted reply, or the request's own text.
  refine(request: RefineRequest, signal: AbortSignal): Promise<string>;
}

export interface GuardOptions {
  timeoutMs?: number;
  onRejected?: (reason: string, reply?: string) => void;
}

export function createRefineGuard(router: Router, options: GuardOptions = {}): RefineGuard {
  const timeoutMs = options.timeoutMs ?? 2500;
  return {
    async refine(request, signal) {
      if (request.text.trim() === '') return request.text;
      const { controller, untie } = tiedController(signal);
      const timer = deadline(timeoutMs, `no answer within ${timeoutMs} ms`);
      try {
        const raw = await Promise.race([router.refine(request, controller.signal), timer.promise]);
        const reply = unwrap(String(raw), request.text);
        const reason = rejectReason(request, reply);
        if (reason === null) return reply;
        options.onRejected?.(reason, reply);
        return request.text;
      } catch (e) {
        options.onRejected?.(errorText(e));
        return request.text;
      } finally {
        // A late reply finds nobody waiting for it.
        timer.clear();
        untie();
        controller.abort();
      }
    },
  };
}

// ---- live clean-up ----

export interface Batch {
  source: string;
  cleaned: string;
  rejected: string | null;
  ms: number;
  early: boolean;
}

export interface LiveCleanup {
  offer(text: string, context: CleanupContext | undefined, final: boolean): void;
  live(text: string): string;
  finish(text: string, context: CleanupContext | undefined): Promise<{ text: string; chunks: Batch[] }>;
}

export interface LiveCleanupOptions {
  timeoutMs?: number;
  onCleaned?: (batch: Batch) => void;
  now?: () => number;
}

// Sentences with the white space after each: a run ended by . ! ? or … (with closing quotes or
// brackets) before white space or the end, by a line feed, or by the end of the text.
export function sentencesOf(text: string): string[] {
  const out: string[] = [];
  const re = /[\s\S]*?(?:[.!?…]+["'’”)\]]*(?=\s|$)|\n|$)\s*/uy;
  while (re.lastIndex < text.length) {
    const m = re.exec(text);
    if (!m || m[0] === '') break;
    out.push(m[0]);
  }
  return out;
}

export function createLiveCleanup(router: Router, options: LiveCleanupOptions = {}): LiveCleanup {
  const now = options.now ?? Date.now;
  const timeoutMs = options.timeoutMs ?? 2500;
  let batches: Batch[] = [];
  let running: Promise<void> | null = null;
  let queued: { text: string; context: CleanupContext | undefined; final: boolean } | null = null;
  let finished = false;
  const never = new AbortController().signal;

  const sources = () => batches.map((b) => b.source).join('');
  const cleanedPrefix = () => batches.map((b) => b.cleaned).join('');
  // A checkpoint or a re-transcription can change the committed text under the batches.
  const stayInStep = (text: string) => {
    if (!text.startsWith(sources())) batches = [];
  };

  const clean = async (text: string, context: CleanupContext | undefined, early: boolean): Promise<Batch> => {
    const lead = /^\s*/u.exec(text)![0];
    const core = text.trim();
    const trail = core === '' ? '' : /\s*$/u.exec(text)![0];
    const before = ((context?.before ?? '') + cleanedPrefix()).slice(-600);
    let requestContext: CleanupContext | undefined;
    if (context || before !== '') {
      requestContext = { ...context };
      if (before !== '') requestContext.before = before;
      else delete requestContext.before;
    }
    let rejected: string | null = null;
    const guard = createRefineGuard(router, {
      timeoutMs,
      onRejected: (reason, reply) => {
        rejected = reply === undefined ? reason : `${reason}: ${JSON.stringify(reply)}`;
      },
    });
    const started = now();
    const cleaned = core === '' ? '' : await guard.refine({ text: core, context: requestContext }, never);
    return { source: text, cleaned: lead + cleaned + trail, rejected, ms: Math.round(now() - started), early };
  };

  const offer = (text: string, context: CleanupContext | undefined, final: boolean): void => {
    if (finished) return;
    if (running) {
      queued = { text, context, final };
      return;
    }
    stayInStep(text);
    const done = sources();
    const sentences = sentencesOf(text.slice(done.length));
    const taken = (final ? sentences : sentences.slice(0, -1)).join('');
    if (taken.trim() === '') return;
    running = (async () => {
      try {
        const batch = await clean(taken, context, true);
        if (sources() === done) {
          batches.push(batch);
          options.onCleaned?.(batch);
        }
      } catch {
        // a batch that can't be cleaned leaves the text as spoken
      }
    })().finally(() => {
      running = null;
      const next = queued;
      queued = null;
      if (next) offer(next.text, next.context, next.final);
    });
  };

  return {
    offer,
    live(text) {
      const done = sources();
      return text.startsWith(done) ? cleanedPrefix() + text.slice(done.length) : text;
    },
    async finish(text, context) {
      finished = true;
      queued = null;
      while (running) await running;
      stayInStep(text);
      const rest = text.slice(sources().length);
      if (rest.trim() !== '') batches.push(await clean(rest, context, false));
      else if (rest !== '') return { text: cleanedPrefix() + rest, chunks: batches.map((b) => ({ ...b })) };
      return { text: cleanedPrefix(), chunks: batches.map((b) => ({ ...b })) };
    },
  };
}

// ---- routes of a dictation ----

export type Invoke = <T>(command: string, args?: Record<string, unknown> | ArrayBuffer) => Promise<T>;

export function routeTable(invoke: Invoke): Record<string, Route> {
  return {
    apple: {
      name: 'apple',
      // The core gives up on a clean-up after 3,500 ms, its wait for the helper included, so
      // it has always answered (or failed) before this limit: the page never leaves work
      // running in the core that could hold up the next dictation's clean-up.
      timeoutMs: 4000,
      // The helper can't be interrupted once asked; a late answer is simply ignored.
      refine: (request) => invoke<string>('cleanup_text', { text: request.text, context: request.context ?? null }),
    },
  };
}

// The routers live as long as the page, one per list of route names, so a route benched in one
// dictation stays benched in the next.
export class CleanupRoutes {
  private routers = new Map<string, Router>();
  readonly log: string[] = [];

  constructor(
    private readonly table: Record<string, Route>,
    private readonly now: () => number = Date.now,
  ) {}

  clearLog(): void {
    this.log.length = 0;
  }

  cleanupFor(names: readonly string[], onCleaned: (batch: Batch) => void): LiveCleanup | null {
    const routes = names.filter((n) => Object.hasOwn(this.table, n)).map((n) => this.table[n]);
    if (routes.length === 0) return null;
    const key = names.join('>');
    let router = this.routers.get(key);
    if (!router) {
      router = createRouter(routes, { now: this.now, onAttempt: (line) => this.log.push(line) });
      this.routers.set(key, router);
    }
    const timeoutMs = Math.max(...routes.map((r) => r.timeoutMs)) + 500;
    return createLiveCleanup(router, { timeoutMs, onCleaned, now: this.now });
  }
}
