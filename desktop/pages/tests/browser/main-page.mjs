// Opens the main window's page against the stand-in core, with helpers to read what the page
// asked of the core.
import { openPage } from './harness.mjs';
import { coreScript } from './core-double.mjs';

export async function openMain(browser, origin, config = {}, extra = '') {
  const opened = await openPage(browser, origin, 'index.html', coreScript(config) + extra);
  const { page } = opened;
  const calls = (command) => page.evaluate((c) => window.__core.callsOf(c), command);
  const waitForCalls = async (command, count) => {
    await page.waitForFunction(([c, n]) => window.__core.callsOf(c).length >= n, [command, count]);
    return calls(command);
  };
  const fire = (event, payload) => page.evaluate(([e, p]) => window.__core.fire(e, p), [event, payload]);
  const answer = (command, value) => page.evaluate(([c, v]) => { window.__core.answers[c] = v; }, [command, value]);
  const fail = (command, text) =>
    page.evaluate(([c, t]) => { if (t === null) delete window.__core.errors[c]; else window.__core.errors[c] = t; }, [command, text]);
  return { ...opened, calls, waitForCalls, fire, answer, fail };
}
