// Opens the main window's page against the stand-in core, with helpers to read what the page
// asked of the core.
import { coreScript } from './core-double.mjs';

// options.clock: the page runs on Playwright's fake clock (advance it with page.clock.runFor).
export async function openMain(browser, origin, config = {}, extra = '', options = {}) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 740 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  if (options.clock) {
    // Page time moves only when the test runs the clock.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.addInitScript(coreScript(config) + extra);
  await page.goto(`${origin}/index.html`);
  const opened = { page, errors, context };
  const calls = (command) => page.evaluate((c) => window.__core.callsOf(c), command);
  const waitForCalls = async (command, count) => {
    await page.waitForFunction(([c, n]) => window.__core.callsOf(c).length >= n, [command, count]);
    return calls(command);
  };
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__core.fire(e, p), [event, payload]);
  // A new set-up record is also sent as event `setup`, as the core sends each change.
  const answer = (command, value) => page.evaluate(([c, v]) => {
    window.__core.answers[c] = v;
    if (c === 'get_setup') window.__core.fire('setup', v);
  }, [command, value]);
  const fail = (command, text) =>
    page.evaluate(([c, t]) => { if (t === null) delete window.__core.errors[c]; else window.__core.errors[c] = t; }, [command, text]);
  return { ...opened, calls, waitForCalls, fire, answer, fail };
}
