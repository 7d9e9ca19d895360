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
const at = new Date(2026, 4, 12, 14, 5, 7, 300).getTime();
const log = [
  { at, kind: 'dictation', label: 'Recording started', detail: null },
  { at: at + 400, kind: 'context', label: 'Terms on screen', detail: 'Mivona, Parakeet, ONNX' },
  { at: at + 2100, kind: 'speech', label: 'Utterance', detail: null, durationMs: 1250 },
  { at: at + 2600, kind: 'refine', label: 'Cleanup', detail: '- the quick brown fox\n+ the quick red fox' },
  { at: at + 2700, kind: 'keyword', label: 'Keyword matched', detail: 'scratch that' },
];

async function open(config = {}) {
  return openPage(browser, server.origin, 'debug.html', coreScript({
    get_debug_events: log, set_layers: null, settings: { refine: { fit: false } }, ...config,
  }));
}

test('debug page shows the core log, follows new entries and diffs changed lines', async () => {
  const { page, errors, context } = await open();
  await page.waitForSelector('ol.debug-list li');
  assert.equal(await page.locator('ol.debug-list li').count(), 5);
  const first = await page.locator('ol.debug-list li').first().innerText();
  assert.match(first, /^14:05:07\.3 dictation Recording started/);
  assert.match(await page.locator('li.speech').innerText(), /Utterance · 1\.3 s/);
  assert.deepEqual(await page.locator('li.refine mark').allInnerTexts(), ['brown', 'red']);
  assert.equal(await page.locator('li.refine .removed').innerText(), '-the quick brown fox');
  assert.equal(await page.locator('li.refine .added').innerText(), '+the quick red fox');

  await page.evaluate((e) => window.__core.fire('debug-event', e),
    { at: at + 3000, kind: 'meeting', label: 'Zoom holds the microphone', detail: null });
  await page.waitForSelector('li.meeting');
  assert.equal(await page.locator('ol.debug-list li').count(), 6);

  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: resolve(SHOTS, 'debug-page.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('kind buttons hide and show entries, and keywords are always shown', async () => {
  const { page, context } = await open();
  await page.waitForSelector('ol.debug-list li');
  await page.getByRole('button', { name: 'dictation', exact: true }).click();
  assert.equal(await page.locator('li.dictation').count(), 0);
  await page.evaluate((e) => window.__core.fire('debug-event', e), { at, kind: 'dictation', label: 'late', detail: null });
  await page.evaluate((e) => window.__core.fire('debug-event', e), { at, kind: 'keyword', label: 'kw', detail: null });
  await page.waitForFunction(() => document.querySelectorAll('li.keyword').length === 2);
  assert.equal(await page.locator('li.dictation').count(), 0);
  await page.getByRole('button', { name: 'dictation', exact: true }).click();
  assert.equal(await page.locator('li.dictation').count(), 2);
  await page.getByRole('button', { name: 'Clear' }).click();
  assert.equal(await page.locator('ol.debug-list li').count(), 0);
  await context.close();
});

test('layer boxes follow the settings and send the whole map', async () => {
  const { page, context } = await open();
  const fit = page.getByLabel('fit');
  await fit.waitFor();
  assert.equal(await fit.isChecked(), false);
  assert.equal(await page.getByLabel('vocab').isChecked(), true);
  await fit.click();
  await page.getByLabel('live').click();
  const sent = await page.evaluate(() => window.__core.callsOf('set_layers'));
  assert.deepEqual(sent, [{ layers: { fit: true } }, { layers: { fit: true, live: false } }]);
  await context.close();
});

test('the page keeps the newest 500 entries and draws only the new one', async () => {
  const many = Array.from({ length: 500 }, (_, i) => ({ at, kind: 'speech', label: `n${i}`, detail: null }));
  const { page, context } = await open({ get_debug_events: many });
  await page.waitForFunction(() => document.querySelectorAll('ol.debug-list li').length === 500);
  // The rows on screen stay as they are drawn when the oldest goes: a full log draws one row
  // per new entry, not all 500 again (the window stays open, hidden, for the whole run).
  await page.evaluate(() => { document.querySelectorAll('ol.debug-list li')[1].dataset.drawn = 'once'; });
  await page.evaluate((e) => window.__core.fire('debug-event', e), { at, kind: 'speech', label: 'n500', detail: null });
  await page.waitForFunction(() => document.querySelector('ol.debug-list li')?.textContent?.includes('n1'));
  assert.equal(await page.locator('ol.debug-list li').count(), 500);
  assert.match(await page.locator('ol.debug-list li').last().innerText(), /n500/);
  assert.equal(await page.locator('ol.debug-list li').first().getAttribute('data-drawn'), 'once', 'the rows were drawn again');
  await context.close();
});
