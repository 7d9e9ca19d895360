// Serves the built pages (../dist) on loopback and drives Debian's chromium with
// playwright-core. Never downloads a browser.
import { createHash } from 'node:crypto';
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

// The content-security policy the program sends with every page (the same rule as
// desktop/platform/app/protocol.cpp), so that a page that would break under it breaks here
// too: own origin only, no inline script or eval, the page's own inline <style> elements by
// hash, WebAssembly only on the engine page, https images and audio only on the main page.
export function contentSecurityPolicy(path, body) {
  const script = path === '/engine.html' ? "'self' 'wasm-unsafe-eval'" : "'self'";
  let style = "'self'";
  if (extname(path) === '.html') {
    const html = body.toString('utf8');
    for (const m of html.matchAll(/<style(?:\s[^>]*)?>([\s\S]*?)<\/style/gi)) {
      style += ` 'sha256-${createHash('sha256').update(m[1], 'utf8').digest('base64')}'`;
    }
  }
  // The main page shows a note's pictures and audio from the service (https only).
  const remote = path === '/index.html' ? ' https:' : '';
  return `default-src 'self'; script-src ${script}; style-src ${style}; img-src 'self' data: blob:${remote}; ` +
    `font-src 'self' data:; connect-src 'self'; media-src 'self' blob:${remote}; worker-src 'self' blob:; ` +
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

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
      const file = path === '/' ? '/index.html' : path;
      const body = await readFile(join(root, file));
      res.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'content-security-policy': contentSecurityPolicy(file, body),
      });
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
