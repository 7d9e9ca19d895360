// The share menu in chromium, mounted alone in a page built for this test, against the stand-in
// core: the copies land in the clipboard, each export asks the core to save its form under
// the file name, the core's refusal reaches the transcript view, and the menu closes as a
// menu does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { coreScript } from './core-double.mjs';
import { launchBrowser, serveDist } from './harness.mjs';

let out;
let server;
let browser;
before(async () => {
  out = await mkdtemp(join(tmpdir(), 'share-menu-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: resolve(import.meta.dirname, 'share-menu'),
    build: { outDir: out, emptyOutDir: true, target: 'es2022' },
  });
  server = await serveDist(out);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

const started = new Date(2026, 2, 4, 9, 30).getTime();
const meeting = {
  title: 'Q3/Q4 plan: draft',
  startedAt: started,
  durationMs: 12_345,
  lines: [
    { speaker: 'You', startMs: 0, endMs: 4_200, text: 'Morning all.' },
    { speaker: 'You', startMs: 5_000, endMs: 8_100, text: 'Shall we start?' },
    { speaker: 'Speaker 1', startMs: 9_000, endMs: 12_345, text: 'Yes, <go> ahead.' },
  ],
};

async function openMenu(doc, config = {}) {
  const context = await browser.newContext({ viewport: { width: 760, height: 480 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  // Page time moves only when the test runs the clock.
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.addInitScript(coreScript({ save_text_file: null, ...config }) +
    `window.__shareDocument = ${JSON.stringify(doc)};` +
    `Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { (window.__copied ??= []).push(t); } } });`);
  await page.goto(`${server.origin}/index.html`);
  await page.getByRole('heading').waitFor();
  const calls = (command) => page.evaluate((c) => window.__core.callsOf(c), command);
  return { page, context, errors, calls };
}

const shareButton = (page) => page.locator('.share-menu > button');

test('the menu lists the copies and the four export formats with their descriptions', async () => {
  const { page, context, errors } = await openMenu(meeting);
  assert.equal(await shareButton(page).textContent(), 'Share ▾');
  assert.equal(await shareButton(page).getAttribute('aria-expanded'), 'false');
  await shareButton(page).click();
  const items = page.getByRole('menuitem');
  const texts = [];
  for (const item of await items.all()) texts.push(await item.evaluate((b) => [...b.childNodes].map((n) => n.textContent)));
  assert.deepEqual(texts, [
    ['Copy text'], ['Copy as Markdown'], ['Plain text', '.txt'], ['Markdown', '.md, for notes apps and docs'],
    ['SubRip subtitles', '.srt, with timestamps'], ['WebVTT', '.vtt, with timestamps and speakers'],
  ]);
  assert.equal(await page.locator('.menu-label').textContent(), 'Export');
  assert.equal(await page.getByRole('separator').count(), 1);
  assert.match(await items.nth(3).locator('span').nth(1).getAttribute('class'), /muted/);
  // A picture of the open menu for a person to look at.
  const shots = resolve(import.meta.dirname, '../../../../build/screenshots');
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'share-menu.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('copying puts the plain-text or Markdown form in the clipboard and says so for 1.5 s', async () => {
  const { page, context } = await openMenu(meeting);
  const copies = [
    ['Copy text', 'Copied text', 'You: Morning all. Shall we start?\n\nSpeaker 1: Yes, <go> ahead.'],
    ['Copy as Markdown', 'Copied Markdown', null],
  ];
  for (const [item, caption, expected] of copies) {
    await shareButton(page).click();
    await page.getByRole('menuitem', { name: item }).click();
    await page.waitForFunction((t) => document.querySelector('.share-menu > button').textContent === t, caption);
    assert.equal(await page.getByRole('menu').count(), 0);
    const copied = await page.evaluate(() => window.__copied.at(-1));
    if (expected) assert.equal(copied, expected);
    else {
      assert.match(copied, /^# Q3\/Q4 plan: draft\n\n_.+ · 0:12_\n\n\*\*You\*\* \(0:00\): Morning all\. Shall we start\?\n\n/);
      assert.ok(copied.endsWith('**Speaker 1** (0:09): Yes, <go> ahead.\n'));
    }
    await page.clock.runFor(1_400);
    assert.equal(await shareButton(page).textContent(), caption);
    await page.clock.runFor(200);
    assert.equal(await shareButton(page).textContent(), 'Share ▾');
  }
  await context.close();
});

test('each export hands the core its form, the file name and its one filter', async () => {
  const { page, context, calls } = await openMenu(meeting);
  for (const label of ['Plain text', 'Markdown', 'SubRip subtitles', 'WebVTT']) {
    await shareButton(page).click();
    await page.getByRole('menuitem', { name: new RegExp(`^${label}`) }).click();
    assert.equal(await page.getByRole('menu').count(), 0);
  }
  const saves = await calls('save_text_file');
  assert.deepEqual(saves.map((s) => [s.path, s.filters]), [
    ['Q3-Q4 plan- draft 2026-03-04.txt', [{ name: 'Plain text', extensions: ['txt'] }]],
    ['Q3-Q4 plan- draft 2026-03-04.md', [{ name: 'Markdown', extensions: ['md'] }]],
    ['Q3-Q4 plan- draft 2026-03-04.srt', [{ name: 'SubRip subtitles', extensions: ['srt'] }]],
    ['Q3-Q4 plan- draft 2026-03-04.vtt', [{ name: 'WebVTT', extensions: ['vtt'] }]],
  ]);
  assert.equal(saves[0].contents, 'You: Morning all. Shall we start?\n\nSpeaker 1: Yes, <go> ahead.');
  assert.ok(saves[2].contents.startsWith('1\n00:00:00,000 --> 00:00:04,200\nYou: Morning all.\n\n2\n'));
  assert.ok(saves[3].contents.startsWith('WEBVTT - Q3/Q4 plan: draft\n\n00:00:00.000 --> 00:00:04.200\n<v You>Morning all.\n'));
  assert.ok(saves[3].contents.endsWith('<v Speaker 1>Yes, &lt;go&gt; ahead.\n'));
  await context.close();
});

test('a failed save shows the core\'s text as the transcript view\'s error', async () => {
  const { page, context } = await openMenu(meeting, { errors: { save_text_file: 'Permission denied' } });
  await shareButton(page).click();
  await page.getByRole('menuitem', { name: /^WebVTT/ }).click();
  await page.getByRole('alert').waitFor();
  assert.equal(await page.getByRole('alert').textContent(), 'Permission denied');
  await context.close();
});

test('the menu closes on a click outside it and on Escape, and a transcript without lines has none', async () => {
  const { page, context } = await openMenu(meeting);
  await shareButton(page).click();
  await page.getByRole('menu').waitFor();
  await page.mouse.click(40, 400);
  assert.equal(await page.getByRole('menu').count(), 0);
  await shareButton(page).click();
  await page.getByRole('menu').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('menu').count(), 0);
  // The button itself toggles it.
  await shareButton(page).click();
  await shareButton(page).click();
  assert.equal(await page.getByRole('menu').count(), 0);
  await context.close();

  const empty = await openMenu({ ...meeting, lines: [] });
  assert.equal(await empty.page.locator('.share-menu').count(), 0);
  await empty.context.close();
});
