import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

async function openSettings(config = {}, extra = '') {
  const m = await openMain(browser, server.origin, {
    take_section: 'settings', enable_input_method: null, open_keyboard_settings: null, check_for_updates: null,
    restart_to_update: null, ...config,
  }, extra);
  await m.page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await m.page.getByText('Mivona on this computer.').waitFor();
  const saves = async (n) => (await m.waitForCalls('save_settings', n)).map((a) => a.settings);
  const card = (title) => m.page.locator('section.card', { has: m.page.getByRole('heading', { name: title, exact: true }) });
  return { ...m, saves, card };
}

test('every control saves its key at once, and the whole record goes to the core', async () => {
  const m = await openSettings();
  const { page, saves, card } = m;
  const steps = [
    [() => page.getByLabel('Appearance').selectOption('dark'), { appearance: 'dark' }],
    [() => page.getByRole('switch', { name: 'Launch at login' }).uncheck(), { launchAtLogin: false }],
    [() => page.getByRole('switch', { name: 'Play sounds' }).uncheck(), { sounds: false }],
    [() => page.getByRole('switch', { name: 'Show the dictation shortcut at the bottom of the screen while typing' }).uncheck(),
      { dictationHint: false }],
    [() => page.getByRole('switch', { name: 'Share usage and crash reports' }).uncheck(), { shareUsage: false }],
    [() => page.getByLabel('Get beta versions').check(), { updateChannel: 'beta' }],
    [() => page.getByLabel('Restore clipboard after pasting').uncheck(), { restoreClipboard: false }],
    [() => page.getByLabel('Type as I speak').check(), { insertion: 'typing' }],
    [() => page.getByLabel('In place (experimental)').check(), { insertion: 'inPlace' }],
    [() => page.getByLabel('Keep Mivona as the input source').uncheck(), { keepInputMethod: false }],
    [() => page.getByLabel('Clean up with the on-device language model').uncheck(), { cleanup: 'off' }],
    [() => page.getByLabel("Use what's around the cursor").uncheck(), { cleanupContext: false }],
    [() => page.getByLabel('When a meeting starts').selectOption('off'), { meetingDetection: 'off' }],
    [() => page.getByLabel('Get beta versions').uncheck(), { updateChannel: 'stable' }],
    [() => page.getByLabel('Clean up with the on-device language model').check(), { cleanup: 'auto' }],
  ];
  let expected = await page.evaluate(() => window.__core.answers.get_settings);
  for (const [i, [act, change]] of steps.entries()) {
    await act();
    expected = { ...expected, ...change };
    const all = await saves(i + 1);
    assert.deepEqual(all[i], expected, JSON.stringify(change));
  }
  await page.getByText('Saved', { exact: true }).waitFor();
  assert.equal((await m.calls('save_settings')).length, steps.length);
  assert.equal(await card('Inserting text').getByLabel('Restore clipboard after pasting').count(), 0);
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('typed custom words are saved 600 ms after the last key stroke', async () => {
  const m = await openMain(browser, server.origin, { take_section: 'settings', settings: { customWords: 'Mivona' } }, '',
    { clock: true });
  const { page } = m;
  const box = page.getByLabel('Custom words');
  await box.waitFor();
  await box.click();
  await page.keyboard.press('End');
  for (const ch of ', kube') {
    await page.keyboard.type(ch);
    await page.clock.runFor(300);
  }
  assert.equal((await m.calls('save_settings')).length, 0);
  await page.clock.runFor(299);
  assert.equal((await m.calls('save_settings')).length, 0);
  await page.clock.runFor(2);
  const [saved] = (await m.waitForCalls('save_settings', 1)).map((a) => a.settings);
  assert.equal(saved.customWords, 'Mivona, kube');
  await page.clock.runFor(2000);
  assert.equal((await m.calls('save_settings')).length, 1);
  // A toggle saves at once, without waiting for the clock.
  await page.getByRole('switch', { name: 'Play sounds' }).uncheck();
  assert.equal((await m.waitForCalls('save_settings', 2)).length, 2);
  await m.context.close();
});

test('learned words do not overwrite words being typed; the typed text then replaces them', async () => {
  const m = await openSettings({ settings: { customWords: 'Mivona' } });
  const { page } = m;
  await m.fire('custom-words', 'Mivona, Siobhan');
  await page.waitForFunction(() => document.querySelector('textarea').value === 'Mivona, Siobhan');
  assert.equal((await m.calls('save_settings')).length, 0);

  const box = page.getByLabel('Custom words');
  await box.fill('Mivona, Siobhan, kubectl');
  await m.fire('custom-words', 'Mivona, Siobhan, Zoë');
  assert.equal(await box.inputValue(), 'Mivona, Siobhan, kubectl');
  const [saved] = await m.saves(1);
  assert.equal(saved.customWords, 'Mivona, Siobhan, kubectl');
  await m.context.close();
});

test('refinement boxes set one layer and keep the others', async () => {
  const m = await openSettings({ settings: { refine: { fit: false, pauses: true } } });
  const { page } = m;
  assert.equal(await page.getByLabel('Match the text before the cursor').isChecked(), false);
  assert.equal(await page.getByLabel('Show the cleanup as you talk').isChecked(), true);
  await page.getByLabel(/^Voice commands/).uncheck();
  let [s] = await m.saves(1);
  assert.deepEqual(s.refine, { fit: false, pauses: true, commands: false });
  await page.getByLabel('Match the text before the cursor').check();
  s = (await m.saves(2))[1];
  assert.deepEqual(s.refine, { fit: true, pauses: true, commands: false });
  await m.context.close();
});

test('the voice-command editor stores the whole merged list and restores the defaults', async () => {
  const m = await openSettings();
  const { page } = m;
  const rows = page.locator('li.voice-command');
  assert.equal(await rows.count(), 16);
  assert.equal(await page.getByRole('button', { name: 'Restore defaults' }).count(), 0);
  assert.deepEqual(await rows.locator('span.does').allTextContents(), [
    'Line break', 'Paragraph break', 'Deletes the last phrase', 'Bulleted item', 'Bulleted item', 'Numbered item',
    'Numbered item', 'Presses Enter, at the end',
  ]);
  assert.equal(await rows.getByRole('button', { name: 'Remove' }).count(), 0);

  await rows.nth(2).getByRole('checkbox', { name: 'Enabled' }).uncheck();
  let list = (await m.saves(1))[0].voiceCommands;
  assert.equal(list.length, 16);
  assert.deepEqual(list[2], { id: 'period', say: 'period', enabled: false, does: 'insert', text: '.' });
  assert.equal(list.filter((c) => c.enabled).length, 15);

  await page.getByRole('button', { name: 'Add command' }).click();
  const added = rows.nth(16);
  await added.getByPlaceholder('Say…').fill('sign off');
  await added.getByPlaceholder('Type…').fill('Best, Ana');
  await page.waitForFunction(() => window.__core.answers.get_settings.voiceCommands?.length === 17
    && window.__core.answers.get_settings.voiceCommands[16].text === 'Best, Ana');
  list = await page.evaluate(() => window.__core.answers.get_settings.voiceCommands);
  assert.deepEqual(list[16], { say: 'sign off', enabled: true, does: 'insert', text: 'Best, Ana' });

  await added.getByRole('button', { name: 'Remove' }).click();
  await page.waitForFunction(() => window.__core.answers.get_settings.voiceCommands?.length === 16);
  await page.getByRole('button', { name: 'Restore defaults' }).click();
  await page.waitForFunction(() => window.__core.answers.get_settings.voiceCommands === null);
  assert.equal(await rows.nth(2).getByRole('checkbox', { name: 'Enabled' }).isChecked(), true);
  assert.equal(await page.getByRole('button', { name: 'Restore defaults' }).count(), 0);
  await m.context.close();
});

test('shortcuts: the two fields name each other, and a refused shortcut reverts while other edits save again', async () => {
  const m = await openSettings({ settings: { shortcut: 'Alt+Space', transcribeShortcut: 'Control+Alt+KeyT' } });
  const { page, card } = m;
  const fields = card('Shortcuts').locator('.shortcut-button');
  await fields.nth(1).click();
  await page.keyboard.press('Alt+Space');
  await page.getByText("Alt+Space is Mivona's dictation shortcut. Pick another.").waitFor();
  await page.getByText("Alt+Space is Mivona's transcribe shortcut. Pick another.").waitFor();
  // The note is advice: the new shortcut is stored all the same.
  assert.equal((await m.saves(1))[0].transcribeShortcut, 'Alt+Space');

  await m.fail('save_settings', "Couldn't use Super+D: the keys are grabbed by another program");
  await page.getByLabel('Custom words').fill('kubectl');
  await fields.nth(0).click();
  await page.keyboard.press('Meta+KeyD');
  // The refused save carried both the typed words and the new shortcut.
  const refused = (await m.saves(2))[1];
  assert.equal(refused.shortcut, 'Super+KeyD');
  assert.equal(refused.customWords, 'kubectl');
  await page.getByText("Couldn't use Super+D: the keys are grabbed by another program").waitFor();
  await page.getByRole('button', { name: 'Alt+Space' }).first().waitFor();
  // The words still differ from the saved settings: they are saved again at once, with the old shortcut.
  const again = (await m.saves(3))[2];
  assert.equal(again.shortcut, 'Alt+Space');
  assert.equal(again.customWords, 'kubectl');
  await m.context.close();
});

test('a login item that cannot be changed is reported once; the switch shows what is in force', async () => {
  const m = await openSettings();
  const { page } = m;
  await m.fail('save_settings', 'couldn\'t write the autostart entry: Permission denied');
  await page.getByRole('switch', { name: 'Launch at login' }).click();
  await page.getByText("couldn't write the autostart entry: Permission denied").waitFor();
  await page.waitForFunction(() => document.querySelector('input[aria-label="Launch at login"]').checked);
  await page.waitForTimeout(300);
  assert.equal((await m.calls('save_settings')).length, 1);

  await m.fail('save_settings', null);
  await page.getByRole('switch', { name: 'Play sounds' }).uncheck();
  const later = (await m.saves(2))[1];
  assert.equal(later.launchAtLogin, true);
  assert.equal(later.sounds, false);
  await page.getByText('Saved', { exact: true }).waitFor();
  assert.equal(await page.getByText('Permission denied').count(), 0);
  await m.context.close();
});

test('the input-method set-up control follows the input method state', async () => {
  const m = await openSettings({
    settings: { insertion: 'inPlace' }, setup: { inputMethod: 'disabled' },
    errors: { enable_input_method: 'the keyboard settings did not answer' },
  });
  const { page, card } = m;
  const box = card('Inserting text');
  await box.getByText('Until the Mivona input method is on, phrases are typed as you pause.').waitFor();
  assert.equal(await box.getByLabel('Keep Mivona as the input source').count(), 0);
  await box.getByRole('button', { name: 'Set it up for me' }).click();
  await box.getByText('Mivona Dictation').waitFor();
  // The core's own failure leads the way by hand, which names what the button opens.
  assert.match(await box.locator('p.muted', { hasText: "Here's how by hand" }).textContent(),
    /^The keyboard settings did not answer\. Here's how by hand: in the keyboard settings, under Input Sources \(in IBus Preferences, the Input Method tab\), click \+ or Add, search for Mivona, open Other, then add Mivona Dictation\./);
  await box.getByRole('button', { name: 'Open Keyboard Settings' }).click();
  await m.waitForCalls('open_keyboard_settings', 1);
  await m.fail('enable_input_method', null);
  await box.getByRole('button', { name: 'Try again' }).click();
  await box.getByRole('button', { name: 'Set it up for me' }).waitFor();
  assert.equal((await m.calls('enable_input_method')).length, 2);

  await m.answer('get_setup', { ...(await page.evaluate(() => window.__core.answers.get_setup)), inputMethod: 'unavailable' });
  await page.waitForFunction(() => !document.body.textContent.includes('Until the Mivona input method is on'));
  assert.equal(await box.getByRole('button').count(), 0);
  await m.answer('get_setup', { ...(await page.evaluate(() => window.__core.answers.get_setup)), inputMethod: 'enabled' });
  await box.getByLabel('Keep Mivona as the input source').waitFor();
  await m.context.close();
});

test('updates, clean-up availability and the admin group', async () => {
  const m = await openSettings({ get_update_status: { state: 'ready', version: '0.3.0' }, cleanup_status: { available: false, reason: 'not on Linux' } });
  const { page, card } = m;
  const updates = card('Updates');
  await updates.getByText('Mivona 0.2.0').waitFor();
  await updates.getByText('0.3.0 is ready').waitFor();
  await updates.getByRole('button', { name: 'Restart' }).click();
  await m.waitForCalls('restart_to_update', 1);
  const cases = [
    [{ state: 'downloading', version: '0.3.1' }, 'Downloading 0.3.1…', true],
    [{ state: 'checking' }, 'Checking…', true],
    [{ state: 'upToDate' }, 'Up to date', false],
    [{ state: 'failed', message: 'no route to host' }, "Couldn't check for updates. Check your connection and try again.", false],
  ];
  for (const [status, text, disabled] of cases) {
    await m.fire('update', status);
    await updates.getByText(text).waitFor();
    assert.equal(await updates.getByRole('button', { name: 'Check now' }).isDisabled(), disabled, text);
  }
  assert.equal(await updates.getByText("Couldn't check").getAttribute('title'), 'no route to host');
  await updates.getByRole('button', { name: 'Check now' }).click();
  await m.waitForCalls('check_for_updates', 1);
  await m.fire('update', { state: 'unavailable' });
  await updates.getByText("Mivona 0.2.0. This build doesn't update itself.").waitFor();
  assert.equal(await updates.getByRole('button').count(), 0);

  await page.getByText("Cleanup uses the system's on-device language model, which isn't available: not on Linux").waitFor();
  assert.equal(await page.getByLabel('Clean up with the on-device language model').count(), 0);
  // The core's later answer replaces the first one without reopening Settings.
  await m.fire('cleanup-status', { available: true });
  await page.getByLabel('Clean up with the on-device language model').waitFor();
  await m.fire('cleanup-status', { available: false, reason: 'Not on this computer.' });
  await page.getByText("Cleanup uses the system's on-device language model, which isn't available: not on this computer.", { exact: true }).waitFor();

  assert.equal(await page.getByRole('heading', { name: 'Admin' }).count(), 0);
  await m.fire('account', { state: 'signedIn', user: { id: '1', email: 'a@b.c', firstName: null, plan: null, admin: false } });
  await page.getByTitle('Account settings').waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Admin' }).count(), 0);
  await m.fire('account', { state: 'signedIn', user: { id: '1', email: 'a@b.c', firstName: null, plan: null, admin: true } });
  await page.getByRole('heading', { name: 'Admin' }).waitFor();
  await card('Speech model').getByText('Parakeet v3 · on this computer').waitFor();
  await card('Speech model').getByText('Ready').waitFor();
  await m.fire('model', { state: 'error', message: 'warm-up failed' });
  await card('Speech model').getByText('Error warm-up failed').waitFor();
  await m.context.close();
});

test('the footer shows the last dictation and its errors', async () => {
  const m = await openSettings();
  const { page } = m;
  await m.fire('dictation', { state: 'done', transcript: 'Ship it on Friday.' });
  await page.locator('.settings-footer').getByText('“Ship it on Friday.”').waitFor();
  await m.fire('dictation', { state: 'error', message: 'Transcription took too long.' });
  await page.locator('.settings-footer .error').getByText('Transcription took too long.').waitFor();
  await m.fire('dictation', { state: 'recording' });
  await page.waitForFunction(() => document.querySelector('.footer-message').textContent === '');
  await m.context.close();
});

test('check boxes, radio buttons, choices and placeholders are drawn in the page palette', async () => {
  // WebKitGTK draws native controls in the GTK theme's light colours: the page draws its own.
  const m = await openSettings({ settings: { appearance: 'dark', customWords: '' } });
  const { page } = m;
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  const style = (locator, pseudo) =>
    locator.evaluate((el, p) => {
      const s = getComputedStyle(el, p);
      return { appearance: s.appearance, background: s.backgroundColor, color: s.color };
    }, pseudo);
  const surface = 'rgb(29, 27, 32)';
  const accent = 'rgb(199, 140, 166)';
  const cases = [
    [page.getByLabel('Type as I speak'), { appearance: 'none', background: surface }],
    [page.getByLabel('Floating window'), { appearance: 'none', background: accent }],
    [page.getByLabel('Restore clipboard after pasting'), { appearance: 'none', background: accent }],
    [page.getByLabel('Enabled').first(), { appearance: 'none', background: accent }],
    [page.getByLabel('Appearance'), { appearance: 'none' }],
  ];
  for (const [locator, expected] of cases) {
    const got = await style(locator);
    for (const [key, value] of Object.entries(expected)) assert.equal(got[key], value, `${locator}: ${key}`);
  }
  const placeholder = await style(page.getByLabel('Custom words'), '::placeholder');
  assert.equal(placeholder.color, 'rgb(168, 163, 170)');
  await m.context.close();
});
