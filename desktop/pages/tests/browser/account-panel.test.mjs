// The account panel of Settings in a real browser against the stand-in core: the e-mail step,
// the code step, the busy and error states, sign-out, and a session kept for this run only.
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

// A command that answers only when the test lets it, so the busy state can be seen.
const held = (command) => `
  window.__held = window.__held || {};
  window.__core.answers['${command}'] = () => new Promise((resolve, reject) => {
    window.__held['${command}'] = { resolve, reject };
  });`;

async function openSettings(config = {}) {
  const m = await openMain(browser, server.origin, config);
  await m.page.getByRole('button', { name: 'Settings' }).click();
  await m.page.getByRole('heading', { name: 'Account' }).waitFor();
  return m;
}

test('signing in: e-mail step, code step with busy states, then the signed-in account', async () => {
  const m = await openSettings({ send_sign_in_code: null });
  const { page } = m;
  const emailButton = page.getByRole('button', { name: 'Email me a code' });
  assert.equal(await emailButton.isDisabled(), true);
  await page.getByLabel('Email').fill('  Ann@Example.com ');
  await page.screenshot({ path: resolve(SHOTS, 'account-email-step.png') });
  await emailButton.click();

  await page.getByText('has a Mivona account, a sign-in code is on its way.').waitFor();
  // An e-mail field drops the blanks around its value; the core trims again all the same.
  assert.deepEqual(await m.calls('send_sign_in_code'), [{ email: 'Ann@Example.com' }]);
  assert.equal(await page.locator('.account-panel strong').first().textContent(), 'Ann@Example.com');
  const code = page.getByLabel('Code');
  assert.equal(await code.evaluate((e) => e === document.activeElement), true);
  assert.equal(await code.getAttribute('autocomplete'), 'one-time-code');
  assert.equal(await page.getByRole('button', { name: 'Sign in', exact: true }).isDisabled(), true);

  await page.evaluate(held('sign_in_with_code'));
  await code.fill(' 123456 ');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('button', { name: 'Signing in…' }).waitFor();
  assert.equal(await code.isDisabled(), true);
  await page.screenshot({ path: resolve(SHOTS, 'account-code-step-busy.png') });
  assert.deepEqual(await m.calls('sign_in_with_code'), [{ email: 'Ann@Example.com', code: ' 123456 ' }]);

  await page.evaluate((u) => window.__held.sign_in_with_code.resolve(u), ann);
  await m.fire('account', { state: 'signedIn', user: ann });
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  assert.equal(await page.locator('.account-panel strong').textContent(), 'Ann');
  assert.equal(await page.locator('.account-panel .muted').first().textContent(), 'ann@example.com · Pro plan');
  assert.equal(await page.locator('nav .account-card strong').textContent(), 'Ann');
  await page.screenshot({ path: resolve(SHOTS, 'account-signed-in.png') });
  assert.deepEqual(m.errors, []);
  await m.context.close();
});

test('a wrong code shows the core\'s text, and the links go back or send again', async () => {
  const m = await openSettings({
    send_sign_in_code: null,
    errors: { sign_in_with_code: "That code didn't work. Check it, or send a new one." },
  });
  const { page } = m;
  await page.getByLabel('Email').fill('ann@example.com');
  await page.getByRole('button', { name: 'Email me a code' }).click();
  await page.getByLabel('Code').fill('000000');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: "That code didn't work. Check it, or send a new one." }).waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'account-wrong-code.png') });

  await page.getByRole('button', { name: 'Send a new code' }).click();
  await m.waitForCalls('send_sign_in_code', 2);
  assert.equal(await page.getByRole('alert').count(), 0);
  await page.getByRole('button', { name: 'Use another email' }).click();
  await page.getByRole('button', { name: 'Email me a code' }).waitFor();
  assert.equal(await page.getByLabel('Email').inputValue(), 'ann@example.com');

  await m.fail('send_sign_in_code', "couldn't reach Mivona: Could not connect to server");
  await page.getByRole('button', { name: 'Email me a code' }).click();
  await page.getByRole('alert').filter({ hasText: "couldn't reach Mivona: Could not connect to server" }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Email me a code' }).isDisabled(), false);

  await page.getByRole('button', { name: /Create one on/ }).click();
  assert.deepEqual(await m.waitForCalls('open_url', 1), [{ url: 'https://mivona.io' }]);
  await m.context.close();
});

test('signing out, a refused sign-out, and a session kept for this run only', async () => {
  const m = await openSettings({
    get_account: { state: 'signedIn', user: ann, thisRunOnly: true },
    errors: { sign_out: 'the collection is locked' },
  });
  const { page } = m;
  await page.getByRole('note').filter({ hasText: 'no keyring' }).waitFor();
  await page.screenshot({ path: resolve(SHOTS, 'account-this-run-only.png') });
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('alert').filter({ hasText: 'the collection is locked' }).waitFor();

  await m.fail('sign_out', null);
  await m.answer('sign_out', null);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await m.waitForCalls('sign_out', 2);
  await m.fire('account', { state: 'signedOut' });
  await page.getByRole('button', { name: 'Email me a code' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Sign in to Mivona' }).count(), 1);
  await m.context.close();
});
