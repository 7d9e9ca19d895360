import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const examples = JSON.parse(readFileSync(new URL('../../../protocol/recordings.json', import.meta.url), 'utf8'));
const now = Date.now();
// The examples, started today so their meta lines show a clock time.
const list = examples.list.map((r, i) => ({
  ...r, startedAt: now - (i + 1) * 3_600_000, endedAt: r.endedAt === null ? null : now - (i + 1) * 3_600_000 + (r.endedAt - r.startedAt),
}));
const [dictation, meeting, upload] = list;
const transcripts = {
  [dictation.id]: [{ id: 'you-0', speaker: 'you', startMs: 0, endMs: 3200, text: 'see you on thursday' }],
  [meeting.id]: [
    { id: 'you-0', speaker: 'you', startMs: 0, endMs: 3000, text: 'Shall we start?' },
    { id: 'others-4000', speaker: 'others', startMs: 4000, endMs: 5500, text: 'Thursday works.',
      fingerprint: { model: 'wespeaker-voxceleb-resnet34-LM@f0c48c29' } },
  ],
};

async function openRecordings(config = {}) {
  const m = await openMain(browser, server.origin, {
    get_recordings: list,
    get_recording_transcript: null,
    ...config,
  }, `window.__transcripts = ${JSON.stringify(transcripts)};
    window.__core.answers.get_recording_transcript = (args) => window.__transcripts[args.id] ?? [];`);
  await m.page.getByRole('heading', { name: 'Recordings' }).waitFor();
  return m;
}

const items = (page) => page.locator('.recording-item');
const filter = (page, name) => page.getByRole('group', { name: 'Show' }).getByRole('button', { name });

test('the list shows every recording newest first with its meta line, and the newest is open', async () => {
  const m = await openRecordings();
  const { page } = m;
  await page.getByRole('heading', { name: 'Dictation', level: 2 }).waitFor();
  assert.equal(await items(page).count(), 3);
  assert.deepEqual(await items(page).locator('.recording-title').allTextContents(), ['Dictation', 'Zoom meeting', 'Upload: talk']);
  const metas = await items(page).locator('.muted.small').allTextContents();
  assert.match(metas[0], /^[^·]+ · in Firefox · 0:03$/);
  assert.match(metas[1], /^[^·]+ · 1:02:03$/);
  assert.match(metas[2], /^[^·]+ · interrupted$/);
  assert.equal(await items(page).first().locator('.recording-preview').textContent(), 'See you on Thursday.');
  assert.equal(await items(page).first().getAttribute('aria-current'), 'true');

  // The dictation's transcript, its source line and what was typed.
  const view = page.locator('.transcript');
  assert.deepEqual(await view.locator('.utterance-text').allTextContents(), ['see you on thursday']);
  assert.equal(await view.locator('.speaker').count(), 0, 'one track: no names');
  assert.equal(await view.locator('.source-line').textContent(),
    'Recorded on ana-laptop · into Firefox · transcribed on device with Parakeet v3 · Europe/Berlin');
  assert.equal(await view.locator('.source-line').getAttribute('title'),
    'Debian GNU/Linux 12 (bookworm) · ThinkPad X1 Carbon Gen 11 · Mivona 0.2.0');
  assert.equal(await view.locator('.transcript-foot').innerText(), 'Typed: See you on Thursday.');
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('filters narrow the list, and a meeting shows its speakers by track', async () => {
  const m = await openRecordings();
  const { page } = m;
  await items(page).first().waitFor();
  await filter(page, 'Meetings').click();
  assert.equal(await filter(page, 'Meetings').getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await items(page).locator('.recording-title').allTextContents(), ['Zoom meeting']);
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).waitFor();
  const view = page.locator('.transcript');
  await view.locator('.utterance').nth(1).waitFor();
  assert.deepEqual(await view.locator('.speaker').allTextContents(), ['You', 'Others']);
  assert.deepEqual(await view.locator('.at').allTextContents(), ['0:00', '0:04']);
  assert.equal(await view.locator('.transcript-foot').count(), 0);

  await items(page).first().click();
  await filter(page, 'Notes').click();
  await page.getByText('Nothing here yet.').waitFor();
  // The chosen meeting stays open while it is in the whole list.
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).waitFor();
  await filter(page, 'Uploads').click();
  await items(page).first().click();
  await page.getByText('Nothing was said.').waitFor();
  assert.deepEqual(await m.calls('get_recording_transcript'), [{ id: dictation.id }, { id: meeting.id }, { id: upload.id }]);
  await m.context.close();
});

test('a stored dictation appears when the core says the list changed, and a live utterance joins its view', async () => {
  const m = await openRecordings({ get_recordings: [meeting] });
  const { page } = m;
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).waitFor();
  await m.answer('get_recordings', list);
  await m.fire('recordings-changed', null);
  await page.waitForFunction(() => document.querySelectorAll('.recording-item').length === 3);
  await items(page).nth(1).click();
  await m.fire('recording-utterance', { ...examples.utteranceEvent, id: 'another', utterance: { ...examples.utteranceEvent.utterance, id: 'x-1', text: 'not here' } });
  await m.fire('recording-utterance', { id: meeting.id, voice: 2,
    utterance: { id: 'others-2000', speaker: 'others', startMs: 2000, endMs: 2500, text: 'Hello.' } });
  const view = page.locator('.transcript');
  await page.waitForFunction(() => document.querySelectorAll('.transcript .utterance').length === 3);
  assert.deepEqual(await view.locator('.utterance-text').allTextContents(), ['Shall we start?', 'Hello.', 'Thursday works.']);
  await m.context.close();
});

test('a running recording is selected and marked; a status with transcribing shows its progress', async () => {
  const running = { ...examples.status.active[0], startedAt: now - 60_000, during: meeting.id };
  const m = await openRecordings({ get_recordings: [running, ...list] });
  const { page } = m;
  await items(page).first().waitFor();
  await m.fire('recording', { active: [running], transcribing: { [upload.id]: 0.25 } });
  await page.getByRole('heading', { name: 'Voice note', level: 2 }).waitFor();
  await items(page).first().locator('.live-dot').waitFor();
  assert.match(await items(page).first().locator('.muted.small').textContent(), / · during Zoom meeting · recording$/);
  assert.match(await items(page).nth(3).locator('.muted.small').textContent(), / · transcribing again, 25%$/);
  await page.getByText('Listening…').waitFor();
  await m.context.close();
});

test('show audio opens the recording folder, and a refusal is shown in the view', async () => {
  const m = await openRecordings({ errors: { open_recording_folder: 'no recording 1733900100000' } });
  const { page } = m;
  await items(page).first().waitFor();
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Show audio in the file manager' }).click();
  await page.getByRole('alert').filter({ hasText: 'no recording 1733900100000' }).waitFor();
  await m.fail('open_recording_folder', null);
  await page.getByRole('button', { name: 'More' }).click();
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('menu').count(), 0);
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Show audio in the file manager' }).click();
  assert.deepEqual(await m.waitForCalls('open_recording_folder', 2), [{ id: dictation.id }, { id: dictation.id }]);
  await page.waitForFunction(() => !document.querySelector('.transcript [role=alert]'));
  await m.context.close();
});

test('with nothing stored the section says where transcripts will show up', async () => {
  const m = await openRecordings({ get_recordings: [] });
  const { page } = m;
  await page.getByText('Your transcripts will show up here.').waitFor();
  await page.getByRole('heading', { name: 'Nothing transcribed yet' }).waitFor();
  await m.context.close();
});

const shareButton = (page) => page.locator('.transcript-head').getByRole('button', { name: /^(Share|Copied)/ });

test('the share menu sits before "More" and hands on the transcript under the names the view shows', async () => {
  const m = await openRecordings({ save_text_file: null });
  const { page } = m;
  await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', {
    value: { writeText: async (t) => { (window.__copied ??= []).push(t); } },
  }));
  await filter(page, 'Meetings').click();
  await page.locator('.transcript .utterance').nth(1).waitFor();
  assert.deepEqual(await page.locator('.transcript-actions > * > button').allTextContents(), ['Share ▾', '•••']);

  await shareButton(page).click();
  await page.getByRole('menuitem', { name: 'Copy text' }).click();
  await page.getByRole('button', { name: 'Copied text' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__copied), ['You: Shall we start?\n\nOthers: Thursday works.']);

  await shareButton(page).click();
  await page.getByRole('menuitem', { name: /^WebVTT/ }).click();
  const [save] = await m.waitForCalls('save_text_file', 1);
  assert.match(save.path, /^Zoom meeting \d{4}-\d\d-\d\d\.vtt$/);
  assert.equal(save.contents, 'WEBVTT - Zoom meeting\n\n00:00:00.000 --> 00:00:03.000\n<v You>Shall we start?\n\n'
    + '00:00:04.000 --> 00:00:05.500\n<v Others>Thursday works.\n');

  // One track: the lines carry no speaker.
  await filter(page, 'All').click();
  await items(page).first().click();
  await page.getByRole('heading', { name: 'Dictation', level: 2 }).waitFor();
  await shareButton(page).click();
  await page.getByRole('menuitem', { name: /^SubRip/ }).click();
  const saves = await m.waitForCalls('save_text_file', 2);
  assert.equal(saves[1].contents, '1\n00:00:00,000 --> 00:00:03,200\nsee you on thursday\n');

  // Nothing said: nothing to share.
  await items(page).nth(2).click();
  await page.getByText('Nothing was said.').waitFor();
  assert.equal(await shareButton(page).count(), 0);
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('an export the core refuses is shown in the transcript view', async () => {
  const m = await openRecordings({ errors: { save_text_file: 'Permission denied' } });
  const { page } = m;
  await page.locator('.transcript .utterance').first().waitFor();
  await shareButton(page).click();
  await page.getByRole('menuitem', { name: /^Plain text/ }).click();
  await page.locator('.transcript').getByRole('alert').filter({ hasText: 'Permission denied' }).waitFor();
  await m.context.close();
});

test('transcribe again asks the core, shows its refusal, and is not offered while live', async () => {
  const m = await openRecordings({ transcribe_again: null, errors: { transcribe_again: 'no audio for 1733900100000' } });
  const { page } = m;
  await page.locator('.transcript .utterance').first().waitFor();
  await page.getByRole('button', { name: 'More' }).click();
  const again = page.getByRole('menuitem', { name: 'Transcribe again' });
  assert.match(await again.getAttribute('title'), /^Transcribe it again from its audio, with the current models/);
  await again.click();
  await page.locator('.transcript').getByRole('alert').filter({ hasText: 'no audio for 1733900100000' }).waitFor();
  assert.equal(await page.getByRole('menu').count(), 0);

  await m.fail('transcribe_again', null);
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Transcribe again' }).click();
  assert.deepEqual(await m.waitForCalls('transcribe_again', 2), [{ id: dictation.id }, { id: dictation.id }]);
  await page.waitForFunction(() => !document.querySelector('.transcript [role=alert]'));

  await m.fire('recording', { active: [], transcribing: { [dictation.id]: 0.5 } });
  await page.getByText(/transcribing again, 50%$/).first().waitFor();
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Show audio in the file manager' }).waitFor();
  assert.equal(await page.getByRole('menuitem', { name: 'Transcribe again' }).count(), 0);
  await m.context.close();
});

test('a running recording offers no share menu, and a finished meeting of one track says only your side was recorded', async () => {
  const running = { ...examples.status.active[0], startedAt: now - 60_000 };
  const ownSide = { ...meeting, id: 'solo', title: 'Solo meeting', tracks: [meeting.tracks[0]] };
  const m = await openRecordings({ get_recordings: [running, ownSide, meeting] });
  const { page } = m;
  await m.fire('recording', { active: [running], transcribing: {} });
  await page.getByRole('heading', { name: 'Voice note', level: 2 }).waitFor();
  await m.fire('recording-utterance', { id: running.id, voice: null,
    utterance: { id: 'you-0', speaker: 'you', startMs: 0, endMs: 900, text: 'Remember the milk.' } });
  await page.locator('.transcript .utterance').first().waitFor();
  assert.equal(await shareButton(page).count(), 0);
  assert.equal(await page.getByText('Only your side was recorded.').count(), 0);

  await items(page).nth(1).click();
  await page.getByRole('heading', { name: 'Solo meeting', level: 2 }).waitFor();
  await page.getByText('Only your side was recorded.').waitFor();
  await items(page).nth(2).click();
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).waitFor();
  await page.locator('.transcript .utterance').nth(1).waitFor();
  assert.equal(await page.getByText('Only your side was recorded.').count(), 0);
  await m.context.close();
});
