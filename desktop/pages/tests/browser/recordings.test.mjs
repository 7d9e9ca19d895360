import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

const SHOTS = resolve(import.meta.dirname, '../../test-results');
let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); mkdirSync(SHOTS, { recursive: true }); });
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

async function openRecordings(config = {}, options = {}) {
  const m = await openMain(browser, server.origin, {
    get_recordings: list,
    get_recording_transcript: null,
    ...config,
  }, `window.__transcripts = ${JSON.stringify(transcripts)};
    window.__core.answers.get_recording_transcript = (args) => window.__transcripts[args.id] ?? [];`, options);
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

test('a year of recordings: the list is read a window at a time, and a new dictation is one row put in place', async () => {
  // 1,000 dictations a minute apart, newest first.
  const many = Array.from({ length: 1000 }, (_, i) => ({
    ...dictation, id: String(now - i * 60_000), startedAt: now - i * 60_000, endedAt: now - i * 60_000 + 3000, output: `Line ${i}.`,
  }));
  const m = await openRecordings({ get_recordings: many });
  const { page } = m;
  await items(page).first().waitFor();
  // A windowful of rows is drawn first, the rest of the window right after.
  assert.ok(await items(page).count() >= Math.ceil((await page.evaluate(() => innerHeight)) / 60));
  await page.waitForFunction(() => document.querySelectorAll('.recording-item').length === 50);
  const windows = await m.calls('get_recordings');
  assert.deepEqual(windows.map((a) => a.window), [{ kind: null, offset: 0, limit: 50 }]);

  // Scrolling to the end reads the next window, after the rows held.
  await items(page).last().scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelectorAll('.recording-item').length === 100);
  assert.deepEqual((await m.calls('get_recordings'))[1].window, { kind: null, offset: 50, limit: 50 });
  assert.equal(await items(page).nth(50).locator('.recording-preview').textContent(), 'Line 50.');

  // A new dictation: its row goes first, the list isn't read again, the transcript chosen stays.
  await items(page).nth(2).click();
  await m.waitForCalls('get_recording_transcript', 2);
  const transcriptsRead = (await m.calls('get_recording_transcript')).length;
  const fresh = { ...dictation, id: String(now + 1000), startedAt: now + 1000, endedAt: now + 4000, output: 'Brand new.' };
  await m.fire('recordings-changed', { id: fresh.id, recording: fresh });
  await page.waitForFunction(() => document.querySelector('.recording-preview')?.textContent === 'Brand new.');
  assert.equal((await m.calls('get_recordings')).length, 2);
  assert.equal(await items(page).count(), 100, 'no more rows held than scrolled to');
  assert.equal((await m.calls('get_recording_transcript')).length, transcriptsRead);
  assert.equal(await items(page).nth(3).getAttribute('aria-current'), 'true');

  // A changed title changes that row alone; a filter reads its own first window.
  await m.fire('recordings-changed', { id: many[1].id, recording: { ...many[1], title: 'Renamed' } });
  await page.waitForFunction(() => document.querySelectorAll('.recording-title')[2]?.textContent === 'Renamed');
  await filter(page, 'Meetings').click();
  await page.getByText('Nothing here yet.').waitFor();
  assert.deepEqual((await m.calls('get_recordings'))[2].window, { kind: 'meeting', offset: 0, limit: 50 });
  assert.deepEqual(m.errors, []);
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
  assert.match(await items(page).nth(3).locator('.muted.small').textContent(), / · transcribing the file, 25%$/);
  await page.getByText('Listening…').waitFor();
  await m.context.close();
});

test('show audio opens the recording folder, and a refusal is shown in the view, its path ready to copy', async () => {
  const failure = 'No file manager could show the folder. The audio is in /home/ann/.local/share/io.mivona.desktop/recordings/1733900100000';
  const m = await openRecordings({ errors: { open_recording_folder: failure } });
  const { page } = m;
  await items(page).first().waitFor();
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Show audio in the file manager' }).click();
  const alert = page.getByRole('alert').filter({ hasText: failure });
  await alert.waitFor();
  assert.equal(await alert.evaluate((e) => getComputedStyle(e).userSelect), 'text', 'the folder\'s path can be selected');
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

test('the start buttons follow what runs, and a refused start is shown in the sidebar', async () => {
  const m = await openRecordings({ start_recording: null, errors: { start_recording: "speech engine isn't running" } });
  const { page } = m;
  await items(page).first().waitFor();
  const actions = page.locator('.recording-actions button');
  assert.deepEqual(await actions.allTextContents(), ['New voice note', 'Record meeting', 'Upload']);
  await page.getByRole('button', { name: 'Record meeting' }).click();
  await page.locator('.recordings-side').getByRole('alert').filter({ hasText: "speech engine isn't running" }).waitFor();

  await m.fail('start_recording', null);
  await page.getByRole('button', { name: 'New voice note' }).click();
  assert.deepEqual(await m.waitForCalls('start_recording', 2), [{ kind: 'meeting' }, { kind: 'note' }]);
  await page.waitForFunction(() => !document.querySelector('.recordings-side [role=alert]'));

  const running = { ...meeting, id: '1733900300000', title: 'Meeting', startedAt: now - 5_000, endedAt: null };
  await m.fire('recording', { active: [running], transcribing: {} });
  await page.waitForFunction(() => document.querySelector('.recording-actions')?.textContent === 'Take a noteUpload');
  const note = { ...examples.status.active[0], startedAt: now - 1_000, during: running.id };
  await m.fire('recording', { active: [running, note], transcribing: {} });
  await page.waitForFunction(() => document.querySelector('.recording-actions')?.textContent === 'Upload');
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('a running meeting shows its time, interim text per track until the utterance comes, and stops', async () => {
  // The page's clock stands still unless the test runs it.
  const m = await openRecordings({ get_recordings: list, stop_recording: null }, { clock: true });
  const { page } = m;
  const pageNow = await page.evaluate(() => Date.now());
  const running = { ...meeting, id: '1733900300000', title: 'Zoom meeting', startedAt: pageNow - 65_000, endedAt: null };
  await m.answer('get_recordings', [running, ...list]);
  await m.fire('recording', { active: [running], transcribing: {} });
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).first().waitFor();
  const head = page.locator('.transcript-head');
  await head.getByRole('button', { name: 'Stop' }).waitFor();
  assert.equal(await head.locator('.elapsed').textContent(), '1:05');
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.querySelector('.transcript-head .elapsed')?.textContent === '1:06');
  assert.equal(await head.getByRole('button', { name: 'More' }).count(), 0);
  await page.getByText('Listening…').waitFor();

  await m.fire('recording-partial', { id: 'another', speaker: 'you', startMs: 0, text: 'not this one' });
  await m.fire('recording-partial', { id: running.id, speaker: 'you', startMs: 1200, text: 'shall we' });
  await m.fire('recording-partial', { id: running.id, speaker: 'others', startMs: 3000, text: 'hello every' });
  const view = page.locator('.transcript');
  await page.waitForFunction(() => document.querySelectorAll('.transcript .utterance.partial').length === 2);
  assert.deepEqual(await view.locator('.partial .speaker').allTextContents(), ['You', 'Others']);
  assert.deepEqual(await view.locator('.partial .at').allTextContents(), ['0:01', '0:03']);
  assert.equal(await page.getByText('Listening…').count(), 0);

  await m.fire('recording-utterance', { id: running.id, voice: null,
    utterance: { id: 'you-1200', speaker: 'you', startMs: 1200, endMs: 2400, text: 'Shall we start?' } });
  await page.waitForFunction(() => document.querySelectorAll('.transcript .utterance.partial').length === 1);
  assert.deepEqual(await view.locator('.utterance:not(.partial) .utterance-text').allTextContents(), ['Shall we start?']);
  assert.deepEqual(await view.locator('.partial .utterance-text').allTextContents(), ['hello every']);
  await page.screenshot({ path: resolve(SHOTS, 'recording-live.png') });

  await head.getByRole('button', { name: 'Stop' }).click();
  assert.deepEqual(await m.waitForCalls('stop_recording', 1), [{ id: running.id }]);
  // Stopped: the interim text goes, the header offers the transcript's controls again.
  await m.fire('recording', { active: [], transcribing: {} });
  await head.getByRole('button', { name: 'More' }).waitFor();
  assert.equal(await view.locator('.partial').count(), 0);
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('a meeting recorded without the other side says how to include everyone else', async () => {
  const running = { ...meeting, id: '1733900300000', title: 'Meeting', startedAt: now - 5_000, endedAt: null, tracks: [meeting.tracks[0]] };
  const m = await openRecordings({ get_recordings: [running, ...list] });
  const { page } = m;
  await m.fire('recording', { active: [running], transcribing: {} });
  await page.getByText(/^Only your side is being recorded\. To include everyone else, make sure this computer's sound server/).waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'recording-own-side.png') });
  await items(page).nth(2).click();
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).waitFor();
  assert.equal(await page.getByText(/^Only your side is being recorded/).count(), 0);
  await m.context.close();
});

test("Upload picks one audio or video file in the core's open dialog and imports it, and the new recording opens", async () => {
  const imported = { ...upload, id: '1733900400000', title: 'Upload: interview', startedAt: now - 1_000, endedAt: now };
  const m = await openRecordings({ 'plugin:dialog|open': '/home/ana/interview.mp3' });
  const { page } = m;
  await items(page).first().waitFor();
  // Slow enough to be seen: the import answers when the test says so.
  await page.evaluate(() => {
    window.__core.answers.import_media = () => new Promise((done) => { window.__finishImport = done; });
  });
  const button = page.locator('.recording-actions').getByRole('button', { name: 'Upload' });
  assert.equal(await button.getAttribute('title'), 'Transcribe an audio or video file');
  await button.click();
  const [dialog] = await m.waitForCalls('plugin:dialog|open', 1);
  assert.deepEqual(dialog, { multiple: false, filters: [{ name: 'Audio or video',
    extensions: ['mp3', 'm4a', 'wav', 'aac', 'flac', 'ogg', 'mp4', 'mov', 'm4v', 'avi', 'mkv'] }] });
  assert.deepEqual(await m.waitForCalls('import_media', 1), [{ path: '/home/ana/interview.mp3' }]);
  const importing = page.locator('.recording-actions').getByRole('button', { name: 'Importing…' });
  await importing.waitFor();
  assert.equal(await importing.isDisabled(), true);

  await m.answer('get_recordings', [imported, ...list]);
  await page.evaluate(() => window.__finishImport('1733900400000'));
  await m.fire('recording', { active: [], transcribing: { [imported.id]: 0 } });
  await page.getByRole('heading', { name: 'Upload: interview', level: 2 }).waitFor();
  await button.waitFor();
  // A first import says what it does: no "again", no "Listening…".
  assert.match(await items(page).first().locator('.muted.small').textContent(), / · transcribing the file, 0%$/);
  await page.locator('.transcript').getByText('Transcribing the file…').waitFor();

  // A cancelled dialog imports nothing.
  await m.answer('plugin:dialog|open', null);
  await button.click();
  await m.waitForCalls('plugin:dialog|open', 2);
  assert.equal((await m.calls('import_media')).length, 1);
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('files dragged over the window show the drop target; a drop imports the first path and a refusal shows', async () => {
  const m = await openRecordings({ import_media: '1733900400000',
    errors: { import_media: 'couldn\'t decode /home/ana/notes.txt: mivona-audio: couldn\'t read /home/ana/notes.txt: Invalid data found when processing input' } });
  const { page } = m;
  await items(page).first().waitFor();
  await m.fire('drag-enter', {});
  await page.getByText('Drop to transcribe').waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'recordings-drop.png') });
  await m.fire('drag-leave', null);
  await page.waitForFunction(() => !document.querySelector('.drop-overlay'));

  await m.fire('drag-enter', {});
  await page.getByText('Drop to transcribe').waitFor();
  await m.fire('drag-drop', { paths: ['/home/ana/notes.txt', '/home/ana/a.mp3', '/home/ana/b.mp3'] });
  await page.waitForFunction(() => !document.querySelector('.drop-overlay'));
  assert.deepEqual(await m.waitForCalls('import_media', 1), [{ path: '/home/ana/notes.txt' }]);
  await page.locator('.recordings-side').getByRole('alert')
    .filter({ hasText: "couldn't decode /home/ana/notes.txt: mivona-audio: couldn't read" }).waitFor();

  // A drop of nothing usable imports nothing.
  await m.fire('drag-drop', { paths: [] });
  await m.fail('import_media', null);
  await m.fire('drag-drop', { paths: ['/home/ana/talk.m4a'] });
  assert.deepEqual(await m.waitForCalls('import_media', 2), [{ path: '/home/ana/notes.txt' }, { path: '/home/ana/talk.m4a' }]);
  await page.waitForFunction(() => !document.querySelector('.recordings-side [role=alert]'));
  await m.context.close();
});

test('with nothing stored the section says a file can be dropped', async () => {
  const m = await openRecordings({ get_recordings: [] });
  await m.page.getByText('Drop an audio or video file anywhere in this window to transcribe it.').waitFor();
  await m.context.close();
});

test('a finished meeting lists its speakers: a name is given by clicking it, and a merged speaker can be separated', async () => {
  const withSpeakers = {
    ...meeting,
    speakers: [
      { id: 1, name: 'Ben', by: 'hint', voices: [{ id: 1, hint: 'Ben', utterances: ['others-4000'] }] },
      { id: 2, name: null, by: 'clustering', voices: [{ id: 2, hint: null, utterances: ['others-9000'] },
        { id: 3, hint: null, utterances: ['others-12000'] }] },
    ],
  };
  const m = await openRecordings({ get_recordings: [withSpeakers], name_speaker: null, separate_speaker: null });
  const { page } = m;
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).waitFor();
  const foot = page.locator('.speakers-foot');
  await foot.waitFor();
  assert.deepEqual(await foot.locator('.speaker-link > button').allTextContents(), ['Ben', 'Speaker 2', 'Separate']);
  assert.equal(await foot.getByRole('button', { name: 'Ben' }).getAttribute('title'), 'Name this speaker');
  assert.equal(await foot.getByRole('button', { name: 'Separate' }).getAttribute('title'),
    'Heard as 2 voices; give each its own speaker again');
  await foot.getByText('Click a speaker to name them. Name two alike to make them one.').waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'recordings-speakers.png') });

  // Enter names, as typed.
  await foot.getByRole('button', { name: 'Speaker 2' }).click();
  const field = foot.getByRole('textbox', { name: 'Name of speaker 2' });
  assert.equal(await field.getAttribute('placeholder'), 'Speaker 2');
  assert.equal(await field.evaluate((e) => e === document.activeElement), true);
  await field.fill(' Ana ');
  await field.press('Enter');
  // Leaving the field names too; Escape doesn't.
  await foot.getByRole('button', { name: 'Ben' }).click();
  await foot.getByRole('textbox', { name: 'Name of speaker 1' }).fill('Benjamin');
  await page.getByRole('heading', { name: 'Zoom meeting', level: 2 }).click();
  await foot.getByRole('button', { name: 'Ben' }).click();
  await foot.getByRole('textbox', { name: 'Name of speaker 1' }).fill('nobody');
  await page.keyboard.press('Escape');
  await foot.getByRole('button', { name: 'Separate' }).click();
  assert.deepEqual(await m.waitForCalls('name_speaker', 2), [
    { id: meeting.id, speaker: 2, name: ' Ana ' }, { id: meeting.id, speaker: 1, name: 'Benjamin' }]);
  assert.deepEqual(await m.waitForCalls('separate_speaker', 1), [{ id: meeting.id, speaker: 2 }]);
  assert.equal((await m.calls('name_speaker')).length, 2);

  // A refusal shows in the view; while it is transcribed again there is no footer.
  await m.fail('separate_speaker', "there's no speaker 2");
  await foot.getByRole('button', { name: 'Separate' }).click();
  await page.locator('.transcript').getByRole('alert').filter({ hasText: "there's no speaker 2" }).waitFor();
  await m.fire('recording', { active: [], transcribing: { [meeting.id]: 0.5 } });
  await page.waitForFunction(() => !document.querySelector('.speakers-foot'));
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('the start buttons and the filter chips each keep to one row at the default width, and stay inside the list column when narrower', async () => {
  const m = await openRecordings();
  const { page } = m;
  const boxes = (selector) => page.locator(selector).evaluateAll((els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { top: Math.round(r.top), left: r.left, right: r.right };
  }));
  // The default window width, a middle one and the window's smallest.
  for (const width of [1120, 980, 860]) {
    await page.setViewportSize({ width, height: 740 });
    const [side] = await boxes('.recordings-side');
    const [detail] = await boxes('.recordings-detail');
    const actions = await boxes('.recording-actions .btn');
    const filters = await boxes('.filters .filter');
    assert.equal(actions.length, 3, `${width}: New voice note, Record meeting, Upload`);
    assert.equal(filters.length, 5);
    for (const b of [...actions, ...filters]) {
      assert.ok(b.left >= side.left - 0.5 && b.right <= side.right + 0.5, `${width}: a control overflows its column`);
    }
    assert.ok(side.right < detail.left, `${width}: the list column runs into the transcript`);
    if (width === 1120) {
      assert.equal(new Set(actions.map((b) => b.top)).size, 1, 'the start buttons wrap at the default width');
      assert.equal(new Set(filters.map((b) => b.top)).size, 1, 'the filter chips wrap at the default width');
    }
  }
  await m.context.close();
});
