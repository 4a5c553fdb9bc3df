// Helpers for the page's tests: the distribution's Chromium driven by
// playwright-core against a real kobu, reading the emulator's screen through
// window.term, and the page's pure modules compiled with its own esbuild.
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { tail, waitFor, within } from '../lib/kobu.mjs';

export { waitFor, within };

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(here, '../../html');

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  '--disable-dev-shm-usage',
];

// Compiles one module of html/src (and what it imports) to an ES module and
// imports it.
export async function loadPageModule(name) {
  const { build } = createRequire(join(pageDir, 'package.json'))('esbuild');
  const dir = mkdtempSync(join(tmpdir(), 'kobu-page-'));
  try {
    const outfile = join(dir, name.replace(/\.tsx?$/, '.mjs'));
    await build({ entryPoints: [join(pageDir, 'src', name)], bundle: true, format: 'esm', platform: 'neutral', outfile, logLevel: 'error' });
    return await import(pathToFileURL(outfile).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A headless Chromium with a fresh profile; extra flags for single tests.
export function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...ARGS, ...extraArgs] });
}

// Opens a page and records its console lines, its requests and the
// messages its WebSockets send and receive (as Buffers). init: [script,
// argument] to run in the page before its own script, on every load.
// phone: a touch screen that is a phone's.
// headers: sent with every request of the page, its WebSockets too (a
// proxy's user header, say).
export async function openPage(browser, url, { viewport = { width: 1000, height: 600 }, httpCredentials, acceptDownloads, init, phone = false, headers } = {}) {
  const context = await browser.newContext({ viewport, httpCredentials, acceptDownloads, isMobile: phone, hasTouch: phone, extraHTTPHeaders: headers });
  const page = await context.newPage();
  const record = { console: [], requests: [], sockets: [], sent: [], received: [], receivedBytes: 0, errors: [] };
  await context.addInitScript(watchOverlay);
  if (init) await context.addInitScript(...init);
  page.on('console', (m) => record.console.push(m.text()));
  page.on('pageerror', (e) => record.errors.push(String(e)));
  page.on('request', (r) => record.requests.push(r.url()));
  page.on('websocket', (ws) => {
    record.sockets.push(ws.url());
    ws.on('framesent', (f) => record.sent.push(Buffer.from(f.payload)));
    ws.on('framereceived', (f) => {
      // output floods are only counted; the small messages are kept
      record.receivedBytes += f.payload.length;
      if (f.payload.length < 4096 && record.received.length < 1000) record.received.push(Buffer.from(f.payload));
    });
  });
  await page.goto(url);
  return { page, context, record };
}

// The emulator's whole buffer as text, one line per row.
export function screenText(page) {
  return page.evaluate(() => {
    const term = window.term;
    if (!term) return '';
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? '');
    return lines.join('\n');
  });
}

// Waits until the screen (read afresh on every poll) matches re; a failure
// shows the screen's last lines as last read.
export function waitScreen(page, re, { timeout = 30000 } = {}) {
  let last = '(not read yet)';
  return waitFor(
    async () => {
      const text = (last = await screenText(page));
      return re.test(text) ? text : null;
    },
    { timeout, what: () => `screen ${re}; its last lines:\n${tail(last.replace(/\n+$/, ''))}` },
  );
}

export function waitConsole(record, re, { timeout = 30000 } = {}) {
  return waitFor(() => record.console.find((line) => re.test(line)), {
    timeout,
    what: () => `console ${re}; so far:\n${tail(record.console.join('\n'))}`,
  });
}

// Types into the focused emulator as a user would.
export async function type(page, text) {
  await page.keyboard.type(text);
}

// Types a line and presses Enter.
export async function enter(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The RESIZE_TERMINAL messages the page sent, as {columns, rows}.
export function resizes(record) {
  return record.sent
    .filter((m) => m[0] === 0x31)
    .map((m) => JSON.parse(m.subarray(1).toString('utf8')));
}

// Runs in the page before its script: records every text the overlay shows,
// even one replaced in the same moment ("Connection Closed" and then
// "Reconnecting..."). Each new div is watched until its first change; the
// overlay is the one of class kobu-overlay, and each text it gets is a new
// node.
function watchOverlay() {
  window.__overlays = [];
  const create = Document.prototype.createElement;
  Document.prototype.createElement = function (name, ...rest) {
    const element = create.call(this, name, ...rest);
    if (String(name).toLowerCase() === 'div') {
      const observer = new MutationObserver((records) => {
        if (!element.classList.contains('kobu-overlay')) return observer.disconnect();
        for (const r of records) for (const n of r.addedNodes) if (n.nodeType === Node.TEXT_NODE) window.__overlays.push(n.data);
      });
      observer.observe(element, { childList: true });
    }
    return element;
  };
}

export function overlays(page) {
  return page.evaluate(() => window.__overlays);
}

export function waitOverlay(page, text, { timeout = 30000, after = 0 } = {}) {
  let seen = [];
  return waitFor(async () => (seen = await overlays(page)).slice(after).includes(text), {
    timeout,
    what: () => `overlay ${text} after the first ${after}; overlays so far: ${JSON.stringify(seen)}`,
  });
}

// A TCP relay between the browser and kobu: cut() drops every connection
// through it without a close frame, as a lost network does; while down is
// set, new connections are dropped at once.
export async function relay(port) {
  const pairs = new Set();
  const server = net.createServer((client) => {
    if (state.down) return client.destroy();
    const upstream = net.connect(port, '127.0.0.1');
    const pair = [client, upstream];
    pairs.add(pair);
    const drop = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    client.on('error', drop).on('close', drop);
    upstream.on('error', drop).on('close', drop);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const state = {
    down: false,
    port: server.address().port,
    url: `http://127.0.0.1:${server.address().port}`,
    cut() {
      for (const pair of pairs) for (const socket of pair) socket.destroy();
      pairs.clear();
    },
    close() {
      state.cut();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  return state;
}
