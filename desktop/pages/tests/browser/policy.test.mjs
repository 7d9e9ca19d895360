// The pages run under the program's content-security policy (served by the harness as the
// program serves it): no injected inline script, WebAssembly only on the engine page. (Code
// run through the browser's debugging protocol is exempt from the eval rule, so eval is
// checked by the desktop tests in the program's own web views.)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, serveDist } from './harness.mjs';

let server;
let browser;
before(async () => { server = await serveDist(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.close(); });

const probe = () => {
  window.injected = false;
  const s = document.createElement('script');
  s.textContent = 'window.injected = true';
  document.head.appendChild(s);
  return WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).then(
    () => ({ injected: window.injected, wasm: 'compiled' }),
    (e) => ({ injected: window.injected, wasm: e.name }),
  );
};

test('the policy refuses injected scripts everywhere and WebAssembly outside the engine page', async () => {
  for (const path of ['index.html', 'indicator.html', 'engine.html', 'debug.html', 'meeting-prompt.html']) {
    const { page, context } = await openPage(browser, server.origin, path);
    const got = await page.evaluate(probe);
    assert.equal(got.injected, false, path);
    assert.equal(got.wasm, path === 'engine.html' ? 'compiled' : 'CompileError', path);
    await context.close();
  }
});
