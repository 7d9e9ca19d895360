import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { installBridgeStub, launchBrowser, openPage, serveDist } from './harness.mjs';
import { coreScript } from './core-double.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

test('every page loads without a script error and carries its window title', async () => {
  const titles = {
    'index.html': 'Mivona', 'indicator.html': 'Mivona Indicator', 'engine.html': 'Mivona Engine',
    'debug.html': 'Mivona Debug', 'meeting-prompt.html': 'Meeting detected',
  };
  for (const [path, title] of Object.entries(titles)) {
    // The engine page starts its speech engine at once and needs channels of its own.
    const init = path === 'engine.html' ? installBridgeStub : coreScript();
    const { page, errors, context } = await openPage(browser, server.origin, path, init);
    assert.equal(await page.title(), title);
    assert.deepEqual(errors, [], path);
    await context.close();
  }
});
