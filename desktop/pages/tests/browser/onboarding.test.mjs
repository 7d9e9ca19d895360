import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const fresh = {
  setup: { microphone: 'undetermined', accessibility: 'denied', model: { state: 'missing' }, onboarded: false, complete: false },
  settings: { onboarded: false, shortcut: 'Control+Alt+KeyD', launchAtLogin: false },
  download_model: null, cancel_download: null, request_microphone: 'granted', request_accessibility: false,
  open_privacy_settings: null, finish_onboarding: null,
};
const setupWith = (o) => ({
  microphone: 'granted', accessibility: 'granted', model: { state: 'ready' }, inputMethod: 'enabled',
  onboarded: false, complete: false, ...o,
});
const SHOTS = resolve(import.meta.dirname, '../../test-results');
const stepAction = (page, title) => page.locator('li.step', { hasText: title }).locator('.step-action');

test('a new user walks through the steps to the shell with the welcome note', async () => {
  const m = await openMain(browser, server.origin, fresh);
  const { page } = m;
  await page.getByRole('heading', { name: 'Welcome to Mivona' }).waitFor();
  await page.getByText('Dictate anywhere on your desktop. Everything runs on this computer.').waitFor();
  // The stored settings replace the screen's initial choices.
  await page.getByRole('button', { name: 'Ctrl+Alt+D' }).waitFor();
  assert.equal(await page.getByRole('switch', { name: 'Launch at login' }).isChecked(), false);
  // The model was missing on arrival: the download starts without a click.
  assert.equal((await m.waitForCalls('download_model', 1)).length, 1);
  assert.equal(await page.getByText('Finish the steps above to start dictating.').isVisible(), true);
  assert.equal(await page.getByRole('button', { name: 'Start dictating' }).isDisabled(), true);

  await stepAction(page, 'Microphone').getByRole('button', { name: 'Allow' }).click();
  await m.waitForCalls('request_microphone', 1);
  await stepAction(page, 'Accessibility').getByRole('button', { name: 'Allow' }).click();
  // Not trusted yet: the system pane opens at accessibility.
  assert.deepEqual(await m.waitForCalls('open_privacy_settings', 1), [{ pane: 'accessibility' }]);
  assert.deepEqual(await m.calls('open_privacy_settings'), [{ pane: 'accessibility' }]);

  await m.answer('get_setup', setupWith({ model: { state: 'downloading', progress: 0.5 } }));
  await page.getByText('50%').waitFor();
  await m.answer('get_setup', setupWith({ model: { state: 'verifying' } }));
  await page.getByText('Verifying…').waitFor();
  await m.answer('get_setup', setupWith({ model: { state: 'loading' } }));
  await page.getByText("You're set. Press Ctrl+Alt+D anywhere to dictate.").waitFor();

  await page.getByRole('switch', { name: 'Launch at login' }).check();
  await page.getByRole('button', { name: 'Start dictating' }).click();
  assert.deepEqual(await m.waitForCalls('finish_onboarding', 1), [{ launchAtLogin: true, shortcut: 'Control+Alt+KeyD' }]);
  await m.answer('get_setup', setupWith({ onboarded: true, complete: true }));
  await page.getByText("You're all set.").waitFor({ timeout: 1500 });
  // Closing hides the window on every desktop, with a tray or without one.
  await page.getByText('Mivona keeps running when you close this window; open Mivona again to bring it back.').waitFor();
  await page.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await page.getByText("You're all set.").count(), 0);
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('an onboarded user who lost the microphone is sent to the system settings', async () => {
  const m = await openMain(browser, server.origin, {
    ...fresh,
    setup: setupWith({ microphone: 'denied', onboarded: true }),
  });
  const { page } = m;
  await page.getByRole('heading', { name: 'Mivona needs a few things' }).waitFor();
  await page.getByText('Something changed in the system settings. Turn these back on to keep dictating.').waitFor();
  await page.getByText('Turn on Mivona under Privacy → Microphone in the system settings. The system may ask you to reopen the app.').waitFor();
  await page.getByRole('button', { name: 'Done' }).waitFor();
  await stepAction(page, 'Microphone').getByRole('button', { name: 'Open Settings' }).click();
  assert.deepEqual(await m.waitForCalls('open_privacy_settings', 1), [{ pane: 'microphone' }]);
  assert.equal((await m.calls('request_microphone')).length, 0);
  // Nothing downloads when the model is there.
  assert.equal((await m.calls('download_model')).length, 0);
  await m.context.close();
});

test('a microphone request that is refused opens the system settings', async () => {
  const m = await openMain(browser, server.origin, { ...fresh, request_microphone: 'denied' });
  await m.page.getByRole('button', { name: 'Allow' }).first().click();
  assert.deepEqual(await m.waitForCalls('open_privacy_settings', 1), [{ pane: 'microphone' }]);
  await m.context.close();
});

test('the model step offers cancel while downloading and retry after an error', async () => {
  const m = await openMain(browser, server.origin, { ...fresh, setup: setupWith({ model: { state: 'downloading', progress: 0.123 } }) });
  const { page } = m;
  await page.getByText('12%').waitFor();
  assert.equal((await m.calls('download_model')).length, 0);
  await stepAction(page, 'Speech model').getByRole('button', { name: 'Cancel' }).click();
  await m.waitForCalls('cancel_download', 1);
  await m.answer('get_setup', setupWith({ model: { state: 'missing' } }));
  await stepAction(page, 'Speech model').getByRole('button', { name: 'Download' }).click();
  await m.waitForCalls('download_model', 1);
  await m.answer('get_setup', setupWith({ model: { state: 'error', message: 'checksum mismatch' } }));
  await page.getByText('checksum mismatch').waitFor();
  await stepAction(page, 'Speech model').getByRole('button', { name: 'Retry' }).click();
  await m.waitForCalls('download_model', 2);
  await m.context.close();
});

test('shortcut capture: modifier rule, Escape, F-keys, and global shortcuts suspended meanwhile', async () => {
  const m = await openMain(browser, server.origin, { ...fresh, setup: setupWith({}), settings: { shortcut: 'Alt+Space' } });
  const { page } = m;
  const field = page.locator('.shortcut-button');
  await page.getByRole('button', { name: 'Alt+Space' }).waitFor();

  await field.click();
  await page.getByRole('button', { name: 'Press keys…' }).waitFor();
  await m.waitForCalls('suspend_shortcut', 1);
  await page.keyboard.press('Shift');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Alt+Space' }).waitFor();
  await m.waitForCalls('resume_shortcut', 1);

  await field.click();
  await page.keyboard.press('KeyD');
  await page.getByText('Include a modifier key like Ctrl or Alt (or use an F-key).').waitFor();
  assert.equal(await field.textContent(), 'Press keys…');
  await page.keyboard.press('F5');
  await page.getByRole('button', { name: 'F5' }).waitFor();

  await field.click();
  // A new capture clears the error.
  assert.equal(await page.getByText('Include a modifier key').count(), 0);
  await page.keyboard.press('Meta+Shift+KeyD');
  await page.getByRole('button', { name: 'Shift+Super+D' }).waitFor();

  // A second click while capturing stops without a change.
  await field.click();
  await field.click();
  await page.getByRole('button', { name: 'Shift+Super+D' }).waitFor();
  assert.equal((await m.calls('suspend_shortcut')).length, 4);
  assert.equal((await m.waitForCalls('resume_shortcut', 4)).length, 4);

  await page.getByRole('button', { name: 'Start dictating' }).click();
  assert.deepEqual(await m.waitForCalls('finish_onboarding', 1), [{ launchAtLogin: true, shortcut: 'Super+Shift+KeyD' }]);
  await m.context.close();
});

test('a shortcut in use elsewhere is named, and a refused finish shows the core message', async () => {
  const m = await openMain(browser, server.origin, {
    ...fresh, setup: setupWith({}), settings: { shortcut: 'Alt+Space' }, check_shortcut: 'Raycast',
    errors: { finish_onboarding: "Couldn't use that shortcut: already grabbed" },
  });
  const { page } = m;
  await page.getByText("Alt+Space opens Raycast. Pick another, or change Raycast's hotkey.").waitFor();
  assert.deepEqual(await m.calls('check_shortcut'), [{ accelerator: 'Alt+Space' }]);
  await m.answer('check_shortcut', "the desktop's shortcut for “Switch to next input source”");
  await page.locator('.shortcut-button').click();
  // The note hides while capturing.
  assert.equal(await page.locator('.conflict').count(), 0);
  await page.keyboard.press('Meta+Space');
  await page.getByText("Super+Space is the desktop's shortcut for “Switch to next input source”. Pick another, or turn that off in the desktop's keyboard settings.").waitFor();
  // The long note goes under the keys; the step's own text keeps its width.
  const step = page.locator('li.step', { hasText: 'Shortcut' });
  const keys = await step.locator('.shortcut-button').boundingBox();
  const note = await step.locator('.conflict').boundingBox();
  const text = await step.getByText('Hold to talk, release to insert.').boundingBox();
  assert.ok(note.y >= keys.y + keys.height, `note at ${note.y}, keys end at ${keys.y + keys.height}`);
  assert.ok(text.width >= 200, `step text squeezed to ${text.width}px`);

  await page.getByRole('button', { name: 'Start dictating' }).click();
  await page.getByText("Couldn't use that shortcut: already grabbed").waitFor();
  assert.equal(await page.getByRole('button', { name: 'Start dictating' }).isEnabled(), true);
  await page.getByRole('heading', { name: 'Welcome to Mivona' }).waitFor();
  await m.context.close();
});

test('leaving the screen while capturing resumes the global shortcuts', async () => {
  const m = await openMain(browser, server.origin, { ...fresh, setup: setupWith({}) });
  const { page } = m;
  await page.locator('.shortcut-button').click();
  await m.waitForCalls('suspend_shortcut', 1);
  await m.answer('get_setup', setupWith({ onboarded: true, complete: true }));
  await page.getByRole('button', { name: 'Settings' }).waitFor({ timeout: 1500 });
  await m.waitForCalls('resume_shortcut', 1);
  await m.context.close();
});

// The core names the kept settings in its first get_setup answer only, as it does after
// setting aside settings it couldn't read.
const KEPT = '/home/ada/.local/share/io.mivona.desktop/settings.json.unreadable-1767225600000';
const toldOnce = `
  const plain = window.__core.answers.get_setup;
  let told = false;
  window.__core.answers.get_setup = () => {
    if (told) return plain;
    told = true;
    return { ...plain, settingsKeptAt: ${JSON.stringify(KEPT)} };
  };
`;
const NOTICE = `Your settings couldn't be read, so Mivona started fresh. The old file was kept at ${KEPT}.`;

test('settings that could not be read are told once, above onboarding or the shell, until dismissed', async () => {
  for (const screen of ['onboarding', 'shell']) {
    const config = screen === 'onboarding' ? fresh : {};
    const m = await openMain(browser, server.origin, config, toldOnce);
    const { page } = m;
    const notice = page.getByRole('status').filter({ hasText: "Your settings couldn't be read" });
    await notice.waitFor();
    assert.equal(await notice.locator('p').innerText(), NOTICE);
    if (screen === 'onboarding') {
      await page.getByRole('heading', { name: 'Welcome to Mivona' }).waitFor();
    } else {
      await page.getByRole('heading', { name: 'Recordings' }).waitFor();
    }
    // Later records no longer name the file; the notice stays.
    const later = () => page.evaluate(() => window.__core.fire('setup', window.__core.answers.get_setup()));
    await later();
    const asked = (await m.calls('get_setup')).length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await m.waitForCalls('get_setup', asked + 1);
    assert.equal(await notice.isVisible(), true);

    mkdirSync(SHOTS, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: resolve(SHOTS, `settings-notice-${screen}-${scheme}.png`) });
    }

    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
    await later();
    assert.equal(await notice.count(), 0);
    assert.deepEqual(m.errors, []);
    await m.context.close();
  }
});
