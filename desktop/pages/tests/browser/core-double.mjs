// A stand-in core for the main window's page, installed as the bridge test double before the
// page's scripts run. Tests steer it from Node through `window.__core`:
//   answers[command]  the value a command answers (a function gets the arguments); the
//                     recordings list is answered a window at a time, as the core does
//   errors[command]   a text the command fails with instead
//   calls             every call, in order, with its arguments
//   fire(event, payload) delivers an event to the page.

function installCore(config) {
  const listeners = new Map();
  const core = {
    calls: [],
    errors: {},
    answers: {},
    fire(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    callsOf(command) {
      return core.calls.filter((c) => c.command === command).map((c) => c.args);
    },
  };
  const settings = {
    shortcut: 'Alt+Space', transcribeShortcut: 'Control+Alt+KeyT', insertion: 'floating', restoreClipboard: true,
    keepInputMethod: true, sounds: true, dictationHint: true, launchAtLogin: true, voiceCommands: null,
    customWords: '', cleanup: 'auto', cleanupContext: true, refine: {}, updateChannel: 'stable',
    meetingDetection: 'ask', appearance: 'auto', shareUsage: true, onboarded: true, migrated: 0,
  };
  core.answers = {
    get_setup: {
      microphone: 'granted', accessibility: 'granted', model: { state: 'ready' }, inputMethod: 'enabled',
      onboarded: true, complete: true,
    },
    get_settings: settings,
    save_settings: (args) => {
      core.answers.get_settings = JSON.parse(JSON.stringify(args.settings));
      return null;
    },
    take_section: null,
    get_account: { state: 'signedOut' },
    get_history: [],
    clear_history: () => {
      core.answers.get_history = [];
      return null;
    },
    get_update_status: { state: 'upToDate' },
    get_recording_status: { active: [], transcribing: {} },
    get_recordings: [],
    get_recording_transcript: [],
    open_recording_folder: null,
    cleanup_status: { available: true, reason: null },
    check_shortcut: null,
    suspend_shortcut: null,
    resume_shortcut: null,
    report_error: null,
    'plugin:app|name': 'Mivona',
    'plugin:app|version': '0.2.0',
  };
  for (const [k, v] of Object.entries(config ?? {})) {
    if (k === 'errors') Object.assign(core.errors, v);
    else if (k === 'settings') Object.assign(settings, v);
    else if (k === 'setup') core.answers.get_setup = { ...core.answers.get_setup, ...v };
    else core.answers[k] = v;
  }
  window.__core = core;
  window.__MIVONA_TEST_BRIDGE__ = {
    async invoke(command, args) {
      core.calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      if (command in core.errors) throw core.errors[command];
      if (!(command in core.answers)) throw `Command ${command} not found`;
      const a = core.answers[command];
      const value = typeof a === 'function' ? a(args) : JSON.parse(JSON.stringify(a ?? null));
      // The list as the core answers a window of it: the rows of the kind asked, from the offset.
      if (command === 'get_recordings' && Array.isArray(value) && args?.window) {
        const { kind, offset, limit } = args.window;
        const of = value.filter((r) => kind === null || r.kind === kind);
        const rows = of.slice(offset ?? 0, (offset ?? 0) + limit);
        const during = {};
        for (const r of rows) {
          const m = r.during && value.find((x) => x.id === r.during);
          if (m) during[m.id] = m.unreadable !== undefined ? null : m.title;
        }
        return { rows, total: of.length, stored: value.length, during };
      }
      return value;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    emit(event, payload) {
      core.fire(event, payload);
    },
    registerChannel() {
      return 1;
    },
  };
}

// The init script for openPage: the stand-in core with the given answers.
export function coreScript(config = {}) {
  return `(${installCore})(${JSON.stringify(config)});`;
}
