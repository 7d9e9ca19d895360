// Drives the real bridge module from inside the program's web views; the C++ test sends it
// scripts and reads its reports through the `report` command.
import { Channel, emit, invoke, listen } from '/bridge.js';

const report = (key, value) => invoke('report', { key, value });

function outcome(v) {
  return v instanceof ArrayBuffer ? { bytes: Array.from(new Uint8Array(v)) } : v === undefined ? null : v;
}

// Runs one step and reports how it ended: {ok: value} or {err: text}; a rejection that is
// not a string is reported as "not a string: ..." so the test sees the difference.
window.step = (key, fn) =>
  Promise.resolve()
    .then(fn)
    .then(
      (v) => report(key, { ok: outcome(v) }),
      (e) => report(key, { err: typeof e === 'string' ? e : `not a string: ${e}` }),
    );

window.t = { Channel, emit, invoke, listen, report };

for (const event of ['ping', 'recording-partial']) listen(event, (payload) => report(`event:${event}`, payload));

invoke('page_ready', {});
