// The indicator page in chromium with the stand-in core: its states, the width it reports,
// long live text cut at its start (at its right for right-to-left text), the typing pause and
// the state sent before the page listened.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser, openPage, serveDist } from './harness.mjs';
import { coreScript } from './core-double.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const SHOTS = resolve(import.meta.dirname, '../../test-results');

// `more`: a script run after the stand-in core is in place, before the page's own.
async function open(answers = {}, more = '') {
  const opened = await openPage(browser, server.origin, 'indicator.html',
    coreScript({ indicator_fit: null, open_app: null, indicator_state: { state: 'idle' }, ...answers }) + more);
  // The window at its widest.
  await opened.page.setViewportSize({ width: 440, height: 40 });
  await opened.page.waitForSelector('.pill');
  return opened;
}

const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__core.fire(e, p), [event, payload]);
const fits = (page) => page.evaluate(() => window.__core.callsOf('indicator_fit').map((a) => a.width));
const pillWidth = (page) => page.locator('.pill').evaluate((el) => el.getBoundingClientRect().width);

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(250);  // the hint's fade-in and the bars' transition
  await page.screenshot({ path: resolve(SHOTS, `indicator-${name}.png`) });
}

test('each state draws its pill and reports the pill width plus its margin', async () => {
  const { page, errors, context } = await open();
  await page.waitForFunction(() => window.__core.callsOf('indicator_fit').length > 0);
  assert.equal((await fits(page)).at(-1), (await pillWidth(page)) + 16);

  await fire(page, 'indicator', { state: 'recording' });
  for (const level of [0.002, 0.02, 0.08, 0.01, 0.05]) await fire(page, 'level', level);
  assert.equal(await page.locator('.pill.recording .bars span').count(), 5);
  assert.equal(await page.locator('.thinking').count(), 0);
  await shot(page, 'listening');

  await fire(page, 'speaking', true);
  await page.waitForSelector('.pill.recording.speaking');
  await shot(page, 'speaking');

  await fire(page, 'partial', 'hello there');
  await page.waitForSelector('.live');
  assert.equal(await page.locator('.live').innerText(), 'hello there');
  // The pill grew with its words, and the core heard of it.
  await page.waitForFunction(() => {
    const w = document.querySelector('.pill').getBoundingClientRect().width;
    return window.__core.callsOf('indicator_fit').at(-1).width === w + 16;
  });
  await shot(page, 'partial');

  const recordingWidth = await pillWidth(page);
  await fire(page, 'indicator', { state: 'transcribing' });
  await page.waitForSelector('.pill.transcribing .thinking');
  assert.equal(await page.locator('.bars').count(), 0);
  // The window keeps its size on the way to the text.
  assert.equal(await pillWidth(page), recordingWidth);
  assert.equal(await page.locator('.live').innerText(), 'hello there', 'transcribing keeps the words');
  await shot(page, 'transcribing');

  // The end resets the page for the next dictation: recording, quiet bars, no words.
  await fire(page, 'indicator', { state: 'idle' });
  await page.waitForSelector('.pill.recording:not(.speaking)');
  assert.equal(await page.locator('.live').count(), 0);
  const scales = await page.locator('.bars span').evaluateAll((bars) => bars.map((b) => b.style.transform));
  assert.deepEqual(scales, Array(5).fill('scaleY(0.2)'));

  await fire(page, 'indicator', { state: 'hint', shortcut: 'Control+Alt+KeyT' });
  await page.waitForSelector('.pill.hint');
  assert.equal(await page.locator('.pill.hint .keys').innerText(), 'Ctrl+Alt+T');
  assert.equal(await page.locator('.pill.hint svg.mic').count(), 1);
  await shot(page, 'hint');

  assert.deepEqual(errors, []);
  await context.close();
});

test('long live text keeps its newest words in view and fades its cut side', async () => {
  const { page, errors, context } = await open();
  await fire(page, 'indicator', { state: 'recording' });
  const words = Array.from({ length: 40 }, (_, i) => `word${i}`).join(' ');
  await fire(page, 'partial', `${words} newest`);
  await page.waitForSelector('.live.overflowing');
  assert.ok((await pillWidth(page)) <= 424, 'the pill stays within its widest');
  const ltr = await page.locator('.live').evaluate((box) => {
    const b = box.getBoundingClientRect();
    const t = box.firstElementChild.getBoundingClientRect();
    return { dir: box.dir, endShown: t.right <= b.right + 0.5, startCut: t.left < b.left - 1, mask: getComputedStyle(box).maskImage };
  });
  assert.deepEqual({ dir: ltr.dir, endShown: ltr.endShown, startCut: ltr.startCut }, { dir: 'ltr', endShown: true, startCut: true });
  assert.match(ltr.mask, /^linear-gradient\(90deg/);
  await shot(page, 'long');

  // Right-to-left words: the newest are on the left, so the right side is cut instead.
  const hebrew = Array.from({ length: 30 }, () => 'שלום עולם').join(' ');
  await fire(page, 'partial', `${hebrew} אחרון`);
  await page.waitForFunction(() => document.querySelector('.live')?.dir === 'rtl');
  await page.waitForSelector('.live.overflowing');
  const rtl = await page.locator('.live').evaluate((box) => {
    const b = box.getBoundingClientRect();
    const t = box.firstElementChild.getBoundingClientRect();
    return { endShown: t.left >= b.left - 0.5, startCut: t.right > b.right + 1, mask: getComputedStyle(box).maskImage };
  });
  assert.deepEqual({ endShown: rtl.endShown, startCut: rtl.startCut }, { endShown: true, startCut: true });
  assert.match(rtl.mask, /^linear-gradient\(270deg/);
  await shot(page, 'rtl');

  // Short text doesn't fade.
  await fire(page, 'partial', 'short');
  await page.waitForSelector('.live:not(.overflowing)');
  assert.deepEqual(errors, []);
  await context.close();
});

test('typing hides the pill and a click on it opens the main window', async () => {
  const { page, errors, context } = await open();
  await fire(page, 'indicator', { state: 'recording' });
  await page.locator('.pill').click();
  await page.waitForFunction(() => window.__core.callsOf('open_app').length === 1);
  assert.equal(await page.locator('.frame').getAttribute('title'), 'Open Mivona');

  await fire(page, 'typing', true);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.frame')).opacity === '0');
  assert.equal(await page.locator('.frame').evaluate((f) => getComputedStyle(f).pointerEvents), 'none');
  await page.mouse.click(220, 20);
  assert.equal((await page.evaluate(() => window.__core.callsOf('open_app'))).length, 1, 'an invisible pill took a click');

  await fire(page, 'indicator', { state: 'recording' });  // the next dictation shows it again
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.frame')).opacity === '1');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a page that loads after the core told it something asks for it, and a later event wins', async () => {
  // A dictation couldn't start before the page listened: the page shows why, at its width.
  const message = "Couldn't start recording: speech engine isn't running";
  const { page, errors, context } = await open({ indicator_state: { state: 'error', message } });
  await page.waitForSelector('.pill.error');
  assert.equal(await page.locator('.pill.error .message').innerText(), message);
  await page.waitForFunction(() => {
    const w = document.querySelector('.pill').getBoundingClientRect().width;
    return window.__core.callsOf('indicator_fit').at(-1)?.width === w + 16;
  });
  assert.ok((await pillWidth(page)) > 200);
  assert.deepEqual(errors, []);
  await context.close();

  // The answer comes after an event the core sent meanwhile: the event is the newer state.
  const late = await open({}, `window.__core.answers.indicator_state = () =>
    new Promise((resolve) => { window.__answerState = () => resolve({ state: 'error', message: 'too late' }); });`);
  await late.page.waitForFunction(() => typeof window.__answerState === 'function');
  await fire(late.page, 'indicator', { state: 'hint', shortcut: 'Alt+Space' });
  await late.page.waitForSelector('.pill.hint');
  await late.page.evaluate(() => window.__answerState());
  await late.page.waitForTimeout(100);
  assert.equal(await late.page.locator('.pill.error').count(), 0, 'the older state replaced the newer');
  assert.equal(await late.page.locator('.pill.hint').count(), 1);
  assert.deepEqual(late.errors, []);
  await late.context.close();
});
