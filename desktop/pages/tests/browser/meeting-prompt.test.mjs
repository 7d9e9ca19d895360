import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, serveDist } from './harness.mjs';
import { coreScript } from './core-double.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

async function openPrompt() {
  const opened = await openPage(browser, server.origin, 'meeting-prompt.html', coreScript({ answer_meeting_prompt: null }));
  await opened.page.setViewportSize({ width: 380, height: 64 });
  await opened.page.locator('.meeting-prompt').waitFor();
  return opened;
}

test('the prompt names the latest application and sends each answer as asked', async () => {
  const { page, errors, context } = await openPrompt();
  const title = page.locator('.meeting-prompt strong');
  assert.equal(await title.textContent(), 'Meeting');
  assert.equal(await page.locator('.meeting-prompt .label span').textContent(), 'Record and transcribe it?');
  await page.evaluate(() => window.__core.fire('meeting-prompt', { bundle: 'us.zoom.xos', name: 'Zoom' }));
  assert.equal(await title.textContent(), 'Zoom meeting');
  await page.evaluate(() => window.__core.fire('meeting-prompt', { bundle: 'org.mozilla.firefox', name: 'Firefox' }));
  assert.equal(await title.textContent(), 'Firefox meeting');

  await page.getByRole('button', { name: 'Not now' }).click();
  await page.getByRole('button', { name: 'Record' }).click();
  await page.getByRole('button', { name: 'Record' }).click();
  await page.waitForFunction(() => window.__core.callsOf('answer_meeting_prompt').length === 3);
  assert.deepEqual(await page.evaluate(() => window.__core.callsOf('answer_meeting_prompt')),
    [{ record: false }, { record: true }, { record: true }]);
  assert.ok(await page.locator('.meeting-prompt').isVisible(), 'the page never hides itself');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a long name is cut with an ellipsis and the buttons keep their size inside the 64 px window', async () => {
  const { page, context } = await openPrompt();
  const before = await page.getByRole('button', { name: 'Record' }).boundingBox();
  await page.evaluate(() => window.__core.fire('meeting-prompt', { bundle: 'x', name: 'A very long application name '.repeat(4) }));
  const title = page.locator('.meeting-prompt strong');
  assert.ok(await title.evaluate((el) => el.scrollWidth > el.clientWidth), 'the name overflows its line');
  assert.equal(await title.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis');
  const after = await page.getByRole('button', { name: 'Record' }).boundingBox();
  assert.equal(after.width, before.width);
  const pill = await page.locator('.meeting-prompt').boundingBox();
  // Layout boxes come in fractions of a pixel: the pill and its margin fill the window's 64 px.
  assert.ok(Math.abs(pill.height + 12 - 64) < 0.5, `the pill is ${pill.height} px high`);
  assert.ok(pill.x + pill.width <= 380);
  if (process.env.MEETING_PROMPT_SHOT) await page.screenshot({ path: process.env.MEETING_PROMPT_SHOT });
  await context.close();
});
