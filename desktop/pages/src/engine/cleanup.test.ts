import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CleanupRoutes,
  createLiveCleanup,
  createRefineGuard,
  createRouter,
  numbersOf,
  rejectReason,
  routeTable,
  sentencesOf,
  type Route,
  type Router,
} from './cleanup';

const never = new AbortController().signal;

// A route whose answers the test scripts: a text, an error, or a promise it settles itself.
function scriptedRoute(name: string, timeoutMs = 4000) {
  const answers: (string | Error | Promise<string>)[] = [];
  const asked: string[] = [];
  const signals: AbortSignal[] = [];
  const route: Route = {
    name,
    timeoutMs,
    refine(request, signal) {
      asked.push(request.text);
      signals.push(signal);
      const a = answers.shift() ?? request.text;
      if (a instanceof Error) return Promise.reject(a);
      return Promise.resolve(a);
    },
  };
  return { route, answers, asked, signals };
}

describe('router', () => {
  let clock: number;
  beforeEach(() => {
    vi.useFakeTimers();
    clock = 1_000_000;
  });
  afterEach(() => vi.useRealTimers());

  it('benches a route after two failures in a row for 60 s, retries it after, and benches again on one more failure', async () => {
    const a = scriptedRoute('apple');
    const log: string[] = [];
    const router = createRouter([a.route], { now: () => clock, onAttempt: (l) => log.push(l) });
    const ask = () => router.refine({ text: 'x' }, never).then((t) => t, (e: Error) => `failed: ${e.message}`);

    a.answers.push(new Error('helper crashed'), 'cleaned');
    expect(await ask()).toBe('failed: helper crashed');
    expect(router.health()).toEqual([{ name: 'apple', failures: 1, benchedUntil: null }]);
    expect(await ask()).toBe('cleaned');
    expect(router.health()[0].failures).toBe(0);

    a.answers.push(new Error('one'), new Error('two'));
    await ask();
    expect(await ask()).toBe('failed: two');
    expect(router.health()[0]).toEqual({ name: 'apple', failures: 2, benchedUntil: clock + 60_000 });

    clock += 59_999;
    expect(await ask()).toBe('failed: no routes');
    expect(a.asked).toHaveLength(4);

    clock += 1;
    a.answers.push(new Error('three'));
    expect(await ask()).toBe('failed: three');
    expect(router.health()[0]).toEqual({ name: 'apple', failures: 3, benchedUntil: clock + 60_000 });

    clock += 60_000;
    a.answers.push('fine');
    expect(await ask()).toBe('fine');
    expect(router.health()[0]).toEqual({ name: 'apple', failures: 0, benchedUntil: null });
    expect(log).toEqual([
      'apple failed after 0 ms: helper crashed',
      'apple (0 ms)',
      'apple failed after 0 ms: one',
      'apple failed after 0 ms: two',
      'apple failed after 0 ms: three',
      'apple (0 ms)',
    ]);
  });

  it('times a route out, tries the next one and aborts what it left behind', async () => {
    const slow: Route = { name: 'slow', timeoutMs: 100, refine: () => new Promise(() => undefined) };
    const b = scriptedRoute('backup');
    b.answers.push('from backup');
    const log: string[] = [];
    const router = createRouter([slow, b.route], { now: () => Date.now(), onAttempt: (l) => log.push(l) });
    const result = router.refine({ text: 'x' }, never);
    await vi.advanceTimersByTimeAsync(100);
    expect(await result).toBe('from backup');
    expect(log).toEqual(['slow failed after 100 ms: slow took over 100 ms', 'backup (0 ms)']);
    expect(b.signals[0].aborted).toBe(true);
  });

  it('gives up at once when the caller aborts, without counting it against the route', async () => {
    let signal: AbortSignal | undefined;
    const hanging: Route = {
      name: 'apple',
      timeoutMs: 4000,
      refine: (_, s) => {
        signal = s;
        return new Promise((_, reject) => s.addEventListener('abort', () => reject(new Error('stopped'))));
      },
    };
    const other = scriptedRoute('other');
    const router = createRouter([hanging, other.route]);
    const outer = new AbortController();
    const result = router.refine({ text: 'x' }, outer.signal);
    outer.abort(new Error('dictation ended'));
    await expect(result).rejects.toThrow('dictation ended');
    expect(signal!.aborted).toBe(true);
    expect(other.asked).toEqual([]);
    expect(router.health()[0].failures).toBe(0);
  });
});

describe('rejectReason', () => {
  const ctx = { before: 'I told them about the budget', app: 'Mail', vocabulary: ['Kubernetes'] };
  it.each([
    ['empty output', 'hello there', '   ', null],
    ['changed the line breaks', 'one\ntwo', 'one two', null],
    ['answered a question', 'is it ready?', 'Yes, it is ready.', null],
    ['repeated the text before it', 'and the plan', 'About the budget and the plan', ctx],
    [null, 'about the budget again', 'About the budget again.', ctx],
    ['added text', 'we can ship the new build on friday', 'we can ship the new build on friday we can ship the new build', null],
    [null, 'we can ship the new build on friday', 'we can ship the new build on friday we can ship the new', null],
    ['dropped too much', 'one two three four five six seven eight nine ten', 'one two three', null],
    [null, 'one two three four five six seven', 'one', null],
    [null, 'we need twenty five boxes', 'We need 25 boxes.', null],
    ['changed a number', 'we need twenty five boxes', 'We need 26 boxes.', null],
    [null, 'five hundred people came', '500 people came.', null],
    [null, 'it costs 1,000 dollars', 'It costs 1000 dollars.', null],
    [null, 'deploy it to kubernetes in the Mail app', 'Deploy it to Kubernetes in the Mail app.', ctx],
    ['rewrote the text', 'so yeah the thing works fine', 'Indeed, everything operates smoothly fine.', null],
    [null, 'so yeah the thing works', 'So yeah, the thing works.', null],
  ])('%s: %j -> %j', (reason, source, reply, context) => {
    expect(rejectReason({ text: source, context: context ?? undefined }, reply)).toBe(reason);
  });

  it('finds numbers in digits and words', () => {
    expect([...numbersOf('twenty five, five hundred, 3.5 and 1,200; ninety nine thousand')].sort()).toEqual(
      ['1200', '20', '25', '3.5', '5', '100', '500', '90', '9', '99', '1000', '9000'].sort(),
    );
  });
});

describe('refine guard', () => {
  afterEach(() => vi.useRealTimers());
  const router = (reply: string | Error | Promise<string>): Router => ({
    refine: () => (reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply)),
    health: () => [],
  });

  it.each([
    ['hello world', '"Hello world."', 'Hello world.'],
    ['"quoted" start', '"Quoted" start.', '"Quoted" start.'],
    ['hello world', '<dictation> "Hello world." </dictation>', 'Hello world.'],
    ['hello world', '“Hello world.”', 'Hello world.'],
  ])('unwraps %j answered by %j into %j', async (text, reply, expected) => {
    expect(await createRefineGuard(router(reply)).refine({ text }, never)).toBe(expected);
  });

  it('keeps the original on a rejected reply, a failure or a late answer, and says why', async () => {
    const rejected: [string, string | undefined][] = [];
    const onRejected = (reason: string, reply?: string) => rejected.push([reason, reply]);
    expect(await createRefineGuard(router('Yes.'), { onRejected }).refine({ text: 'is it?' }, never)).toBe('is it?');
    expect(await createRefineGuard(router(new Error('no routes')), { onRejected }).refine({ text: 'hi' }, never)).toBe('hi');
    expect(await createRefineGuard(router('x'), { onRejected }).refine({ text: '  ' }, never)).toBe('  ');

    vi.useFakeTimers();
    let seen: AbortSignal | undefined;
    const slow: Router = { refine: (_, s) => ((seen = s), new Promise(() => undefined)), health: () => [] };
    const late = createRefineGuard(slow, { timeoutMs: 2500, onRejected }).refine({ text: 'slow one' }, never);
    await vi.advanceTimersByTimeAsync(2500);
    expect(await late).toBe('slow one');
    expect(seen!.aborted).toBe(true);
    expect(rejected).toEqual([
      ['answered a question', 'Yes.'],
      ['no routes', undefined],
      ['no answer within 2500 ms', undefined],
    ]);
  });
});

describe('sentencesOf', () => {
  it.each([
    ['One. Two! Three', ['One. ', 'Two! ', 'Three']],
    ['Pi is 3.5 today. Yes', ['Pi is 3.5 today. ', 'Yes']],
    ['He said "stop." Then left', ['He said "stop." ', 'Then left']],
    ['line one\nline two', ['line one\n', 'line two']],
    ['Wait… what?!  ', ['Wait… ', 'what?!  ']],
    ['', []],
  ])('%j', (text, sentences) => {
    expect(sentencesOf(text)).toEqual(sentences);
  });
});

describe('live clean-up', () => {
  // A router that upper-cases the first letter of each request, or answers as scripted.
  function capitalising() {
    const asked: { text: string; before?: string }[] = [];
    const pending: ((v: string) => void)[] = [];
    let hold = false;
    const router: Router = {
      refine: (req) => {
        asked.push({ text: req.text, before: req.context?.before });
        const answer = req.text[0].toUpperCase() + req.text.slice(1);
        if (!hold) return Promise.resolve(answer);
        return new Promise((ok) => pending.push(() => ok(answer)));
      },
      health: () => [],
    };
    return {
      router,
      asked,
      hold: (on: boolean) => (hold = on),
      release: () => pending.splice(0).forEach((f) => f('')),
    };
  }
  const tick = () => new Promise((ok) => setTimeout(ok, 0));

  it('cleans finished sentences while the user speaks, holds back the last, and finishes the rest at the end', async () => {
    const r = capitalising();
    const cleaned: string[] = [];
    const live = createLiveCleanup(r.router, { onCleaned: (b) => cleaned.push(b.cleaned) });
    live.offer('first one. second', { before: 'Hi there. ' }, false);
    await tick();
    expect(cleaned).toEqual(['First one. ']);
    expect(live.live('first one. second')).toBe('First one. second');
    expect(live.live('something else')).toBe('something else');

    live.offer('first one. second one', undefined, true);
    await tick();
    expect(cleaned).toEqual(['First one. ', 'Second one']);
    expect(r.asked).toEqual([
      { text: 'first one.', before: 'Hi there. ' },
      { text: 'second one', before: 'First one. ' },
    ]);

    const done = await live.finish('first one. second one and third', undefined);
    expect(done.text).toBe('First one. Second one And third');
    expect(done.chunks.map((c) => [c.source, c.early])).toEqual([
      ['first one. ', true],
      ['second one', true],
      [' and third', false],
    ]);
    live.offer('more text. later', undefined, true);
    await tick();
    expect(r.asked).toHaveLength(3);
  });

  it('keeps one request in flight and only the newest waiting offer', async () => {
    const r = capitalising();
    const live = createLiveCleanup(r.router);
    r.hold(true);
    live.offer('a one. b', undefined, false);
    live.offer('a one. b two. c', undefined, false);
    live.offer('a one. b two. c three. d', undefined, false);
    expect(r.asked.map((a) => a.text)).toEqual(['a one.']);
    r.hold(false);
    r.release();
    await tick();
    await tick();
    expect(r.asked.map((a) => a.text)).toEqual(['a one.', 'b two. c three.']);
  });

  it('drops every early batch when the committed text changed under them', async () => {
    const r = capitalising();
    const live = createLiveCleanup(r.router);
    live.offer('old words. more', undefined, false);
    await tick();
    expect(live.live('old words. more')).toBe('Old words. more');
    const done = await live.finish('new start here', undefined);
    expect(done.text).toBe('New start here');
    expect(done.chunks).toHaveLength(1);
    expect(done.chunks[0].early).toBe(false);
  });

  it('records a rejected batch with its reason and reply, and keeps its text', async () => {
    const router: Router = { refine: async () => 'Totally different words entirely here.', health: () => [] };
    const live = createLiveCleanup(router);
    const done = await live.finish(' ok so this is it ', { app: 'Notes' });
    expect(done.text).toBe(' ok so this is it ');
    expect(done.chunks[0].rejected).toBe('rewrote the text: "Totally different words entirely here."');
  });
});

describe('clean-up routes', () => {
  it('knows only the apple route, keeps one router per route list and logs its attempts', async () => {
    const calls: unknown[] = [];
    const invoke = async <T,>(command: string, args?: unknown) => {
      calls.push({ command, args });
      if (calls.length > 1) throw 'clean-up helper is unavailable';
      return 'Hello.' as T;
    };
    const routes = new CleanupRoutes(routeTable(invoke), () => 0);
    expect(routes.cleanupFor(['other'], () => undefined)).toBeNull();
    expect(routes.cleanupFor([], () => undefined)).toBeNull();
    const live = routes.cleanupFor(['apple', 'other'], () => undefined)!;
    expect((await live.finish('hello', { app: 'Mail' })).text).toBe('Hello.');
    expect(calls[0]).toEqual({ command: 'cleanup_text', args: { text: 'hello', context: { app: 'Mail' } } });
    expect(routes.log).toEqual(['apple (0 ms)']);

    routes.clearLog();
    const again = routes.cleanupFor(['apple', 'other'], () => undefined)!;
    const failed = await again.finish('hi', undefined);
    expect(failed.chunks[0].rejected).toBe('clean-up helper is unavailable');
    expect(routes.log).toEqual(['apple failed after 0 ms: clean-up helper is unavailable']);
    expect(calls[1]).toEqual({ command: 'cleanup_text', args: { text: 'hi', context: null } });
  });
});
