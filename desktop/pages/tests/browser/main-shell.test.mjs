import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, serveDist } from './harness.mjs';
import { openMain } from './main-page.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const nav = (page) => page.locator('nav .nav-item');

test('the shell follows the set-up event, asks again when the window comes back, never polls, and swaps to onboarding and back', async () => {
  const m = await openMain(browser, server.origin, {}, '', { clock: true });
  const { page } = m;
  await page.getByRole('button', { name: 'Recordings' }).waitFor();
  assert.deepEqual(await nav(page).allTextContents(), ['Recordings', 'Notes', 'Dictation', 'Settings']);
  assert.equal(await page.locator('nav [aria-current="page"]').textContent(), 'Recordings');

  const before = (await m.calls('get_setup')).length;
  await page.clock.runFor(5000);
  assert.equal((await m.calls('get_setup')).length, before);
  await page.clock.resume();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await m.waitForCalls('get_setup', before + 1);

  // Accessibility revoked in the system: onboarding with the wording for an onboarded user.
  await m.answer('get_setup', {
    microphone: 'granted', accessibility: 'denied', model: { state: 'ready' }, inputMethod: 'enabled',
    onboarded: true, complete: false,
  });
  await page.getByRole('heading', { name: 'Mivona needs a few things' }).waitFor({ timeout: 1500 });
  assert.equal(await page.getByRole('button', { name: 'Done' }).isDisabled(), true);

  await m.answer('get_setup', {
    microphone: 'granted', accessibility: 'granted', model: { state: 'ready' }, inputMethod: 'enabled',
    onboarded: true, complete: true,
  });
  await page.getByRole('button', { name: 'Settings' }).waitFor({ timeout: 1500 });
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('a section asked for by the core opens, and the pending request is cleared', async () => {
  const m = await openMain(browser, server.origin, { take_section: 'history' });
  const { page } = m;
  await page.getByRole('heading', { name: 'Dictation history' }).waitFor();
  assert.equal(await page.locator('nav [aria-current="page"]').textContent(), 'Dictation');
  assert.equal((await m.calls('take_section')).length, 1);

  await m.answer('take_section', null);
  await m.fire('navigate', 'settings');
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await m.waitForCalls('take_section', 2);

  await m.fire('navigate', 'history');
  await page.getByRole('heading', { name: 'Dictation history' }).waitFor();

  // An unknown name selects nothing and shows no section.
  await m.fire('navigate', 'bogus');
  await page.waitForFunction(() => !document.querySelector('main.content')?.children.length);
  assert.equal(await page.locator('nav [aria-current="page"]').count(), 0);
  await m.context.close();
});

test('the account area follows the account status', async () => {
  const m = await openMain(browser, server.origin);
  const { page } = m;
  await page.getByRole('button', { name: 'Sign in to Mivona' }).click();
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();

  const cases = [
    [{ email: 'ana@example.com', firstName: 'ana', plan: 'pro' }, 'A', 'ana', 'ana@example.com'],
    [{ email: 'bo@example.com', firstName: null, plan: 'pro' }, 'B', 'bo@example.com', 'Pro plan'],
    [{ email: 'cy@example.com', firstName: null, plan: null }, 'C', 'cy@example.com', ''],
  ];
  for (const [user, initial, name, below] of cases) {
    await m.fire('account', { state: 'signedIn', user: { id: '1', admin: false, ...user } });
    const card = page.getByTitle('Account settings');
    await card.waitFor();
    assert.equal(await card.locator('.avatar').textContent(), initial);
    assert.equal(await card.locator('strong').textContent(), name);
    assert.equal(await card.locator('.muted').count() ? await card.locator('.muted').textContent() : '', below);
  }
  await m.fire('account', { state: 'signedIn', user: null });
  assert.equal(await page.getByTitle('Account settings').locator('.avatar').textContent(), '?');
  assert.equal(await page.getByTitle('Account settings').locator('strong').textContent(), 'Signed in');

  await page.getByRole('button', { name: 'Dictation' }).click();
  await page.getByTitle('Account settings').click();
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await m.context.close();
});

test('the theme follows the appearance setting and its event', async () => {
  const m = await openMain(browser, server.origin, { settings: { appearance: 'dark' } });
  const { page } = m;
  await page.emulateMedia({ colorScheme: 'light' });
  await page.getByRole('button', { name: 'Recordings' }).waitFor();
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await bg(), 'rgb(18, 17, 19)');

  await m.fire('appearance', 'auto');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  assert.equal(await bg(), 'rgb(255, 251, 250)');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await bg(), 'rgb(18, 17, 19)');
  await m.fire('appearance', 'light');
  assert.equal(await bg(), 'rgb(255, 251, 250)');
  await m.context.close();
});

test('a model event before the first set-up answer is ignored, later ones replace the model state', async () => {
  // The first get_setup answer is held back until the test releases it.
  const hold = `
    const first = window.__core.answers.get_setup;
    let release;
    const gate = new Promise((ok) => { release = ok; });
    window.__releaseSetup = () => release();
    let n = 0;
    window.__core.answers.get_setup = () => (n++ === 0 ? gate.then(() => first) : first);
  `;
  const m = await openMain(browser, server.origin, {
    setup: { complete: false, onboarded: false, model: { state: 'missing' } },
  }, hold);
  const { page } = m;
  await m.waitForCalls('get_setup', 1);
  await m.fire('model', { state: 'ready' });
  await page.evaluate(() => { window.__core.answers.get_setup = () => new Promise(() => {}); window.__releaseSetup(); });
  await page.getByRole('heading', { name: 'Welcome to Mivona' }).waitFor();
  await page.getByRole('button', { name: 'Download' }).waitFor();
  await m.fire('model', { state: 'downloading', progress: 0.256 });
  await page.getByText('26%').waitFor();
  await m.context.close();
});

test('page errors and unhandled rejections reach report_error', async () => {
  const m = await openMain(browser, server.origin, { take_section: 'history' });
  const { page } = m;
  await page.getByRole('heading', { name: 'Dictation history' }).waitFor();
  await page.evaluate(() => { Promise.reject('nope'); Promise.reject(); });
  // A component that throws while rendering: a history event without an entry.
  await m.fire('history', null);
  const reports = await m.waitForCalls('report_error', 3);
  const byMessage = Object.fromEntries(reports.map((r) => [r.message, r.stack]));
  assert.equal(byMessage.nope, null);
  assert.equal(byMessage['Unhandled rejection'], null);
  const thrown = reports.find((r) => r.message.startsWith('TypeError: '));
  assert.ok(thrown, JSON.stringify(reports));
  assert.match(thrown.stack, /TypeError/);
  await m.context.close();
});
