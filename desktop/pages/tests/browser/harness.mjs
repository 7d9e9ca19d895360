// Serves the built pages (../dist) on loopback and drives Debian's chromium with
// playwright-core. Never downloads a browser.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const DIST = resolve(import.meta.dirname, '../../../dist');
const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.onnx': 'application/octet-stream', '.woff2': 'font/woff2',
  '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml',
};

export async function serveDist(root = DIST) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    // The program serves no icon either; answering the browser's own request keeps a 404 out of
    // the pages' console.
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    try {
      const body = await readFile(join(root, path === '/' ? 'index.html' : path));
      res.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser() {
  // playwright gives every launch a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return browser;
}

// Opens one built page with a script evaluated before the page's own (the bridge test
// double goes here), and returns the page with the collected console errors.
export async function openPage(browser, origin, path, initScript) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 740 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(`${origin}/${path}`);
  return { page, errors, context };
}

// An init script (pass it to openPage, alone or inside a script of your own as
// `(${installBridgeStub})()`) that stands in for the core bridge: every command is recorded in
// window.__bridge.calls and answered by window.__bridge.handlers[command] when the test set one,
// else with null; channels the page registers are kept in window.__bridge.channels, so a test
// can deliver core messages with window.__bridge.deliver(id, message).
export function installBridgeStub() {
  const channels = new Map();
  let next = 1;
  const bridge = {
    calls: [],
    handlers: {},
    channels,
    deliver(id, message) {
      channels.get(id)?.(message);
    },
  };
  window.__bridge = bridge;
  window.__MIVONA_TEST_BRIDGE__ = {
    async invoke(command, args) {
      bridge.calls.push({ command, args });
      const handler = bridge.handlers[command];
      return handler ? handler(args) : null;
    },
    listen() {
      return () => {};
    },
    emit() {},
    registerChannel(deliver) {
      const id = next++;
      channels.set(id, deliver);
      return id;
    },
  };
}
