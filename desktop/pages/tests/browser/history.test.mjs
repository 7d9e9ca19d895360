import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const now = Date.now();
const entries = [
  {
    id: 3, startedAt: now - 60_000, durationMs: 2400, insertion: 'from the floating window', app: 'Slack', window: 'general',
    outcome: { kind: 'inserted', text: 'See you on Thursday.' },
    steps: [
      { at: 0, label: 'Started', detail: 'inserting from the floating window' },
      { at: 2100, label: 'Recognised', text: 'see you on thursday' },
      { at: 2390, label: 'Pasted' },
    ],
  },
  {
    id: 2, startedAt: now - 120_000, durationMs: 900, insertion: 'as you speak', app: null, window: null,
    outcome: { kind: 'cancelled' }, steps: [{ at: 0, label: 'Started', detail: 'inserting as you speak' }],
  },
  {
    id: 1, startedAt: now - 180_000, durationMs: 30_500, insertion: 'in place', app: 'Firefox', window: null,
    outcome: { kind: 'failed', message: 'Transcription took too long.' },
    steps: [{ at: 0, label: 'Started', detail: 'inserting in place' }, { at: 400, label: 'Recording stopped' }],
  },
];

async function openHistory(config) {
  const m = await openMain(browser, server.origin, { take_section: 'history', ...config },
    // Copies land here instead of the system clipboard.
    `Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { (window.__copied ??= []).push(t); } } });`);
  await m.page.getByRole('heading', { name: 'Dictation history' }).waitFor();
  return m;
}

const items = (page) => page.locator('li.history-item');

test('entries are listed newest first with their lines, and one at a time expands with its steps', async () => {
  const m = await openHistory({ get_history: entries });
  const { page } = m;
  await page.getByText('Kept on this computer. The last 200 dictations.').waitFor();
  assert.equal(await items(page).count(), 3);
  const lines = await items(page).locator('.history-summary .small').allTextContents();
  assert.match(lines[0], / · Slack · 2\.4s$/);
  assert.match(lines[1], /^[^·]+ · 0\.9s$/);
  assert.match(lines[2], / · Firefox · 30\.5s$/);
  assert.deepEqual(await items(page).locator('.history-text').allTextContents(), ['See you on Thursday.', 'Cancelled', 'Failed']);
  assert.match(await items(page).nth(2).locator('.history-text').getAttribute('class'), /error/);
  assert.match(await items(page).nth(1).locator('.history-text').getAttribute('class'), /muted/);

  await items(page).nth(0).locator('.history-summary').click();
  const log = items(page).nth(0).locator('.steps-log li');
  assert.deepEqual(await log.allInnerTexts(), [
    '0.0s\nStarted inserting from the floating window', '2.1s\nRecognised\nsee you on thursday', '2.4s\nPasted',
  ]);
  await items(page).nth(0).getByRole('button', { name: 'Copy text' }).click();
  await items(page).nth(0).getByRole('button', { name: 'Copy log' }).click();
  const copied = await page.evaluate(() => window.__copied);
  assert.equal(copied[0], 'See you on Thursday.');
  assert.equal(copied[1], JSON.stringify(entries[0], null, 2));

  // Opening another collapses the first.
  await items(page).nth(1).locator('.history-summary').click();
  assert.equal(await page.locator('.history-log').count(), 1);
  assert.equal(await items(page).nth(1).getByRole('button', { name: 'Copy text' }).count(), 0);
  await items(page).nth(1).getByRole('button', { name: 'Copy log' }).waitFor();

  await items(page).nth(2).locator('.history-summary').click();
  const failed = items(page).nth(2).locator('.steps-log li');
  assert.equal(await failed.count(), 3);
  assert.equal(await failed.last().innerText(), '30.5s\nTranscription took too long.');
  assert.match(await failed.last().getAttribute('class'), /error/);
  // A click on the open one closes it.
  await items(page).nth(2).locator('.history-summary').click();
  assert.equal(await page.locator('.history-log').count(), 0);
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('a dictation finished while the section is open appears at the top', async () => {
  const m = await openHistory({ get_history: entries });
  const { page } = m;
  await items(page).first().waitFor();
  await m.fire('history', { ...entries[0], id: 4, startedAt: now, outcome: { kind: 'empty' }, app: null });
  await page.waitForFunction(() => document.querySelectorAll('li.history-item').length === 4);
  assert.equal(await items(page).first().locator('.history-text').textContent(), 'Nothing heard');
  await m.context.close();
});

test('a full history stays at the newest 200 as dictations arrive with the section open', async () => {
  const full = Array.from({ length: 200 }, (_, i) => ({
    ...entries[0], id: 200 - i, startedAt: now - 60_000 * (i + 1), outcome: { kind: 'inserted', text: `entry ${200 - i}` },
  }));
  const m = await openHistory({ get_history: full });
  const { page } = m;
  await page.waitForFunction(() => document.querySelectorAll('li.history-item').length === 200);
  for (let id = 201; id <= 203; id++) {
    await m.fire('history', { ...entries[0], id, startedAt: now + id, outcome: { kind: 'inserted', text: `entry ${id}` } });
  }
  await page.waitForFunction(() => document.querySelector('li.history-item .history-text')?.textContent === 'entry 203');
  assert.equal(await items(page).count(), 200);
  assert.equal(await items(page).last().locator('.history-text').textContent(), 'entry 4');
  await m.context.close();
});

test('clearing empties the list; a refused clear keeps it', async () => {
  const m = await openHistory({ get_history: entries, errors: { clear_history: 'removing history.jsonl: Permission denied' } });
  const { page } = m;
  await page.getByRole('button', { name: 'Clear history' }).click();
  await m.waitForCalls('clear_history', 1);
  await page.waitForTimeout(100);
  assert.equal(await items(page).count(), 3);
  await m.fail('clear_history', null);
  await page.getByRole('button', { name: 'Clear history' }).click();
  await page.getByText('Your dictations will show up here.').waitFor();
  assert.equal(await items(page).count(), 0);
  await m.context.close();
});

test('an empty history says where dictations will show up, and a failed load shows nothing', async () => {
  let m = await openHistory({ get_history: [] });
  await m.page.getByText('Your dictations will show up here.').waitFor();
  await m.context.close();

  m = await openHistory({ errors: { get_history: 'no data directory' } });
  await m.waitForCalls('get_history', 1);
  await m.page.waitForTimeout(100);
  assert.equal(await m.page.getByText('Your dictations will show up here.').count(), 0);
  assert.equal(await m.page.getByText('Clear history').count(), 0);
  await m.context.close();
});
