// The Notes section and a transcript's send control in a real browser against the stand-in
// core, under the program's content-security policy: the list, search and paging, a note whose
// Markdown carries a script, an event handler and links shown safe, and every stage of a send.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

const SHOTS = resolve(import.meta.dirname, '../../test-results');

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); mkdirSync(SHOTS, { recursive: true }); });
after(async () => { await browser?.close(); await server?.close(); });

const ann = { id: 'u1', email: 'ann@example.com', firstName: 'Ann', plan: 'pro', admin: false };
const signedIn = { state: 'signedIn', user: ann };
const today = new Date().toISOString();

const note = (over) => ({
  id: '64f1c2a9e4b0a1b2c3d4e5f6', title: 'Weekly planning', status: 'done', style: 'meeting_notes', createdAt: today,
  content: 'Plans for the week', transcript: null, audio: null, source: null,
  url: 'https://mivona.io/app/notes/64f1c2a9e4b0a1b2c3d4e5f6', ...over,
});
const hostile = note({
  id: '64f1c2a9e4b0a1b2c3d4e5f7', title: 'Vendor call', source: 'desktop', style: 'summary',
  content: '# Vendor call\n\nAgreed on **three** points.\n\n<script>window.hacked = "script"</script>\n\n' +
    '<b onclick="window.hacked = \'handler\'">Agenda</b>\n\n' +
    '- [plain link](http://plain.example/page)\n- [secure link](https://docs.example/page)\n',
  transcript: 'we agreed on three points', audio: 'https://cdn.mivona.example/a.m4a',
  url: 'https://mivona.io/app/notes/64f1c2a9e4b0a1b2c3d4e5f7',
});
const pending = note({ id: '64f1c2a9e4b0a1b2c3d4e5f8', status: 'processing', title: '', content: '' });

async function openNotes(config = {}, extra = '') {
  const m = await openMain(browser, server.origin, {
    get_account: signedIn,
    open_url: null,
    open_section: null,
    get_account_notes: { notes: [hostile, note(), pending], hasMore: true },
    ...config,
  }, `window.__notes = ${JSON.stringify({ [hostile.id]: hostile, [pending.id]: pending })};
    window.__core.answers.get_account_note = (args) => window.__notes[args.id] ?? null;` + extra);
  await m.page.getByRole('navigation').getByRole('button', { name: 'Notes' }).click();
  return m;
}

test('signed out, the section invites a sign-in that opens Settings', async () => {
  const m = await openNotes({ get_account: { state: 'signedOut' } });
  const { page } = m;
  await page.getByRole('heading', { name: 'Your Mivona notes' }).waitFor();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  assert.deepEqual(await m.calls('open_section'), [{ section: 'settings' }]);
  assert.deepEqual(await m.calls('get_account_notes'), []);
  await page.screenshot({ path: resolve(SHOTS, 'notes-signed-out.png') });
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('the list, search and paging, and a note whose Markdown carries a script and links is shown safe', async () => {
  const m = await openNotes();
  const { page } = m;
  const items = page.locator('.note-item');
  await items.first().waitFor();
  assert.deepEqual(await m.calls('get_account_notes'), [{ page: 1, search: '' }]);
  assert.deepEqual(await items.locator('.note-title').allTextContents(), ['Vendor call', 'Weekly planning', 'Writing notes…']);
  assert.match(await items.first().locator('.muted').textContent(), /^[^·]+ · Summary · from the desktop app$/);

  // The reader: sanitised Markdown, the audio, the transcript, no script ever ran.
  const reader = page.locator('.note-reader');
  await reader.getByRole('heading', { name: 'Vendor call', level: 1 }).waitFor();
  assert.equal(await reader.locator('.note-body strong').textContent(), 'three');
  assert.equal(await reader.locator('.note-body script').count(), 0);
  assert.equal(await reader.locator('.note-body [onclick]').count(), 0);
  await reader.getByText('Agenda').click();
  assert.equal(await page.evaluate(() => window.hacked ?? null), null);
  assert.equal(await reader.locator('audio').getAttribute('src'), 'https://cdn.mivona.example/a.m4a');
  assert.equal(await reader.locator('audio').getAttribute('preload'), 'none');
  assert.match(await reader.locator('.muted.small').first().textContent(), /Summary · Made from the desktop app$/);
  await reader.getByText('Transcript').waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'notes-reader.png') });

  // A plain http link goes nowhere; an https link opens in the system's browser.
  const before = page.url();
  await reader.getByRole('link', { name: 'plain link' }).click();
  assert.deepEqual(await m.calls('open_url'), []);
  assert.equal(page.url(), before);
  await reader.getByRole('link', { name: 'secure link' }).click();
  assert.deepEqual(await m.calls('open_url'), [{ url: 'https://docs.example/page' }]);
  await reader.getByRole('button', { name: 'Open on mivona.io ↗' }).click();
  assert.deepEqual((await m.calls('open_url'))[1], { url: hostile.url });

  // The next page is appended.
  await m.answer('get_account_notes', { notes: [note({ id: '64f1c2a9e4b0a1b2c3d4e5f9', title: 'Older' })], hasMore: false });
  await page.getByRole('button', { name: 'Show more' }).click();
  await page.getByText('Older').waitFor();
  assert.deepEqual((await m.calls('get_account_notes'))[1], { page: 2, search: '' });
  assert.equal(await items.count(), 4);
  assert.equal(await page.getByRole('button', { name: 'Show more' }).count(), 0);

  // A search replaces the list with its first page; nothing found says so.
  await m.answer('get_account_notes', { notes: [], hasMore: false });
  await page.getByLabel('Search notes').fill('  budget  ');
  await page.getByText('No notes match.').waitFor();
  assert.deepEqual((await m.calls('get_account_notes')).slice(2), [{ page: 1, search: 'budget' }]);
  // While the sanitiser parses the hostile note, the browser reports the handler it refused to
  // compile under the page's policy; it never ran, and nothing else went wrong.
  assert.deepEqual(m.errors.filter((e) => !e.startsWith('Executing inline event handler violates')), []);
  await m.context.close();
});

test('a failed list shows the core\'s text and keeps what was shown', async () => {
  const m = await openNotes();
  const { page } = m;
  await page.locator('.note-item').first().waitFor();
  await m.fail('get_account_notes', 'couldn\'t reach Mivona: the request timed out');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByRole('alert').filter({ hasText: 'couldn\'t reach Mivona' }).waitFor();
  assert.equal(await page.locator('.note-item').count(), 3);
  await m.context.close();
});

// A meeting with two tracks and no note yet.
const now = Date.now();
const meeting = {
  id: '1733900000000', kind: 'meeting', title: 'Design review', app: 'Zoom', window: null, during: null,
  startedAt: now - 3_600_000, endedAt: now - 3_000_000, output: null,
  tracks: [{ id: 'you', label: 'You', source: 'microphone' }, { id: 'others', label: 'Others', source: 'systemAudio' }],
};
const lines = [
  { id: 'you-0', speaker: 'you', startMs: 0, endMs: 3000, text: 'Shall we start?' },
  { id: 'others-4000', speaker: 'others', startMs: 4000, endMs: 5500, text: 'Thursday works.' },
];
const options = {
  styles: [
    { id: 'summary', name: 'Summary', description: 'The gist in a few lines' },
    { id: 'meeting', name: 'Meeting notes', description: null },
  ],
  defaultStyle: 'meeting', defaultLanguage: 'en',
};

test('sending a recording: the menu, every stage, a failure and the link to the note', async () => {
  const m = await openMain(browser, server.origin, {
    get_account: signedIn, get_recordings: [meeting], get_recording_transcript: lines, get_note_sends: {},
    get_note_options: options, send_to_mivona: null, open_url: null, get_account_notes: { notes: [], hasMore: false },
  });
  const { page } = m;
  const send = page.getByRole('button', { name: 'Send to Mivona' });
  await send.click();
  const menu = page.getByRole('dialog', { name: 'Make a note' });
  await menu.getByRole('combobox').waitFor();
  assert.equal(await menu.getByRole('combobox').inputValue(), 'meeting');
  await menu.getByRole('combobox').selectOption('summary');
  await menu.getByText('The gist in a few lines').waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'send-menu.png') });
  await menu.getByRole('button', { name: 'Send', exact: true }).click();
  const [call] = await m.calls('send_to_mivona');
  assert.equal(call.id, meeting.id);
  assert.equal(call.style, 'summary');
  assert.equal(call.language, 'en');
  assert.match(call.transcript, /Shall we start\?/);
  assert.match(call.transcript, /Thursday works\./);
  assert.equal(await menu.count(), 0);

  for (const [stage, text] of [['preparing', 'Preparing audio…'], ['uploading', 'Uploading…'], ['processing', 'Writing notes…']]) {
    await m.fire('note-sending', { id: meeting.id, sending: { stage } });
    await page.getByRole('status').filter({ hasText: text }).waitFor();
  }
  await page.screenshot({ path: resolve(SHOTS, 'send-processing.png') });

  await m.fire('note-sending', { id: meeting.id, sending: { stage: 'failed', error: "couldn't upload the audio (500 Internal Server Error)" } });
  await page.getByRole('button', { name: 'Send again' }).waitFor();
  await page.getByRole('alert').filter({ hasText: "couldn't upload the audio (500 Internal Server Error)" }).waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'send-failed.png') });

  const sent = { id: '64f1c2a9e4b0a1b2c3d4e5f6', url: 'https://mivona.io/app/notes/64f1c2a9e4b0a1b2c3d4e5f6', style: 'summary', sentAt: now };
  await m.fire('note-sending', { id: meeting.id, sending: { stage: 'done', note: sent } });
  await page.getByRole('button', { name: 'Open note ↗' }).click();
  assert.deepEqual(await m.calls('open_url'), [{ url: sent.url }]);
  await page.screenshot({ path: resolve(SHOTS, 'send-done.png') });
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('signed out, the send control leads to Settings; a dictation has none', async () => {
  const dictation = { ...meeting, id: '1733900100000', kind: 'dictation', title: 'Dictation', startedAt: now - 60_000,
    endedAt: now - 50_000, tracks: [meeting.tracks[0]] };
  const m = await openMain(browser, server.origin, {
    get_account: { state: 'signedOut' }, get_recordings: [dictation, meeting], get_recording_transcript: lines,
    get_note_sends: {}, open_section: null,
  });
  const { page } = m;
  await page.getByRole('heading', { name: 'Dictation', level: 2 }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Send to Mivona' }).count(), 0);
  await page.locator('.recording-item').nth(1).click();
  const send = page.getByRole('button', { name: 'Send to Mivona' });
  assert.equal(await send.getAttribute('title'), 'Sign in to send recordings to Mivona');
  await send.click();
  assert.deepEqual(await m.calls('open_section'), [{ section: 'settings' }]);
  await m.context.close();
});
