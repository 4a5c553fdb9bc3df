// The terminal page in headless Chromium against the real server: what it
// loads, typing and output, titles, resizing, reconnection, base paths,
// credentials, flow control, UTF-8 input and the leave-site question.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { enter, launchBrowser, openPage, resizes, screenText, waitConsole, waitFor, waitOverlay, waitScreen, within } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;
const env = { PS1: 'kobu$ ' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs fn with a started server and stops the server afterwards.
async function withKobu(args, fn, options = { env }) {
  const kobu = new Kobu(args, options);
  try {
    await kobu.ready();
    await fn(kobu);
  } finally {
    await kobu.stop();
  }
}

test('the served document has the tabled head, one style and only the script in its body', async () => {
  await withKobu(SHELL, async (kobu) => {
    const html = await (await fetch(`${kobu.url}/`)).text();
    assert.match(html, /^<!DOCTYPE html>\s*<html lang="en">/);
    assert.match(html, /<meta charset="UTF-8">/);
    assert.match(html, /<meta http-equiv="X-UA-Compatible" content="IE=edge,chrome=1">/);
    assert.match(html, /<meta name="mobile-web-app-capable" content="yes">/);
    assert.match(html, /<title>kobu - Terminal<\/title>/);

    const icon = html.match(/<link rel="icon" type="image\/png" href="data:image\/png;base64,([A-Za-z0-9+/=]+)">/);
    assert.ok(icon, 'icon link');
    const png = Buffer.from(icon[1], 'base64');
    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [32, 28]);

    const styles = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
    assert.equal(styles.length, 1);
    const css = styles[0];
    assert.match(css, /^\.xterm/);
    const order = ['.xterm-viewport', '.modal{', '.modal-content .file-cta', '#terminal-container .terminal'];
    const at = order.map((s) => css.indexOf(s));
    assert.ok(at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])), `stylesheet order ${at}`);

    assert.match(html, /<body><script>[\s\S]*<\/script><\/body>\s*<\/html>\s*$/);
    assert.equal([...html.matchAll(/<script/g)].length, 1);
    assert.doesNotMatch(html, /<script src|<link rel="stylesheet"/);
  });
});

test('loads the page, the token, the WebSocket and after the first output the renderer (a 304 on a revisit); echoes typing; follows titles', async () => {
  await withKobu(['-W', ...SHELL], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, PROMPT);
      await enter(page, 'echo hello');
      await waitScreen(page, /^hello$/m);

      await waitConsole(record, /^\[kobu\] WebGL renderer loaded$/);
      assert.deepEqual(record.requests, [`${kobu.url}/`, `${kobu.url}/token`, `${kobu.url}/chunks/webgl.js`]);
      assert.deepEqual(record.sockets, [`${kobu.wsUrl}/ws`]);
      assert.deepEqual(record.errors, []);

      // the first message is JSON_INIT with the (empty) token and the size;
      // the size the renderer then fits to follows as RESIZE_TERMINAL
      const init = JSON.parse(record.sent[0].toString('utf8'));
      const size = await page.evaluate(() => ({ columns: window.term.cols, rows: window.term.rows }));
      const { columns, rows } = init;
      assert.deepEqual(resizes(record).at(-1) ?? { columns, rows }, size);
      assert.deepEqual(Object.keys(init), ['AuthToken', 'columns', 'rows', 'page', 'resumable']);
      assert.equal(init.AuthToken, '');
      assert.equal(init.page, true);
      assert.equal(init.resumable, true);

      const serverTitle = `${SHELL.join(' ')} (${hostname()})`; // the command line without -W
      await waitFor(async () => (await page.title()) === serverTitle, { what: 'server title' });
      await enter(page, "printf '\\033]0;%s\\007' custom");
      await waitFor(async () => (await page.title()) === `custom | ${serverTitle}`, { what: 'emulator title' });

      assert.equal(await page.evaluate(() => typeof window.term.fit), 'function');

      // a selection is copied and the notice says so
      await page.evaluate(() => window.term.selectAll());
      await waitOverlay(page, 'Copied');

      // a revisit asks again for the renderer, and it is a 304
      const statuses = new Map();
      page.on('response', (r) => statuses.set(r.url(), r.status()));
      await page.reload();
      await waitScreen(page, PROMPT);
      await waitFor(() => statuses.get(`${kobu.url}/chunks/webgl.js`), { what: () => `the chunk again: ${[...statuses]}` });
      assert.equal(statuses.get(`${kobu.url}/chunks/webgl.js`), 304);
    } finally {
      await context.close();
    }
  });
});

test('a resize sends one RESIZE_TERMINAL that reaches the child and shows the new size', async () => {
  await withKobu(['-W', ...SHELL], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`, { viewport: { width: 1000, height: 600 } });
    try {
      await waitScreen(page, PROMPT);
      const before = await page.evaluate(() => ({ columns: window.term.cols, rows: window.term.rows }));
      const sentBefore = resizes(record).length;

      await page.setViewportSize({ width: 640, height: 360 });
      await waitFor(() => resizes(record).length > sentBefore, { what: 'RESIZE_TERMINAL' });
      const now = await page.evaluate(() => ({ columns: window.term.cols, rows: window.term.rows }));
      assert.notDeepEqual(now, before);
      assert.ok(now.columns < before.columns && now.rows < before.rows);
      await waitOverlay(page, `${now.columns}x${now.rows}`);

      await enter(page, 'stty size');
      await waitScreen(page, new RegExp(`^${now.rows} ${now.columns}$`, 'm'));
      assert.deepEqual(resizes(record).slice(sentBefore), [now]);
    } finally {
      await context.close();
    }
  });
});

test('after the command exits, with any status, the page waits for Enter and then reconnects', async () => {
  const child = ['sh', '-c', 'echo "ready $$"; read code; exit "$code"'];
  await withKobu(['-W', ...child], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    const banner = () => page.evaluate(() => document.querySelector('.kobu-banner.shown span')?.textContent ?? '');
    try {
      for (const [n, code, status] of [[1, '3', 4000], [2, '0', 1000]]) {
        await waitScreen(page, /^ready \d+$/m);
        await enter(page, code);
        await waitConsole(record, new RegExp(`closed with code: ${status}$`));
        await waitFor(async () => (await banner()) === `The command exited with status ${code}. Press \u23ce to reconnect.`, { what: 'the ending' });
        assert.equal(record.sockets.length, n);
        assert.match(await screenText(page), /^ready \d+$/m, 'the output stays');
        await page.keyboard.press('Enter');
        await waitFor(() => record.sockets.length === n + 1, { what: 'the next connection' });
        await waitOverlay(page, 'Reconnected');
      }
      await waitScreen(page, /^ready \d+$/m);
      await waitFor(() => kobu.count('started process') === 3, { what: 'three children' });
    } finally {
      await context.close();
    }
  });
});

test('over TLS the page uses wss and its session starts', async () => {
  const dir = tempDir('kobu-tls-');
  try {
    const key = join(dir, 'key.pem');
    const cert = join(dir, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
    await withKobu(['-S', '-C', cert, '-K', key, '-W', ...SHELL], async (kobu) => {
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      try {
        const page = await context.newPage();
        const sockets = [];
        page.on('websocket', (ws) => sockets.push(ws.url()));
        await page.goto(`https://127.0.0.1:${kobu.port}/`);
        await waitScreen(page, PROMPT);
        await enter(page, 'echo over-tls');
        await waitScreen(page, /^over-tls$/m);
        assert.deepEqual(sockets, [`wss://127.0.0.1:${kobu.port}/ws`]);
      } finally {
        await context.close();
      }
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a reconnection the server refuses tells why and does not retry', async () => {
  // with --once the server ends with its only session, so the retry fails
  await withKobu(['-o', '-W', 'sh', '-c', 'echo ready; read code; exit "$code"'], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, /^ready$/m);
      await enter(page, '3');
      await waitConsole(record, /closed with code: 4000$/);
      assert.equal((await kobu.exit()).code, 0);
      await page.keyboard.press('Enter');
      await waitConsole(record, /^\[kobu\] fetch http:\/\/127\.0\.0\.1:\d+\/token: /);
      await waitFor(
        () => page.evaluate(() => document.querySelector('.kobu-banner.shown span')?.textContent === 'The server cannot be reached. Press \u23ce to reconnect.'),
        { what: 'the server to be reported unreachable' },
      );
      assert.equal(record.sockets.length, 2);
    } finally {
      await context.close();
    }
  });
});

test('under a base path the page connects with its query, which reaches the child', async () => {
  const child = ['sh', '-c', 'echo "args:[$*]"; exec sleep 600', 'sh'];
  await withKobu(['-b', '/base', '-a', ...child], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/base/?arg=x`);
    try {
      await waitScreen(page, /^args:\[x\]$/m);
      assert.deepEqual(record.sockets, [`${kobu.wsUrl}/base/ws?arg=x`]);
      // the renderer's chunk comes from below the base path too
      await waitFor(() => record.requests.length === 3, { what: () => `a third request: ${record.requests}` });
      assert.deepEqual(record.requests, [`${kobu.url}/base/?arg=x`, `${kobu.url}/base/token`, `${kobu.url}/base/chunks/webgl.js`]);
      // "arg" is the server's; the page leaves it alone
      await waitConsole(record, /^\[kobu\] setting Unicode version: 11$/);
      assert.ok(!record.console.some((l) => l.includes('arg')), record.console.join('\n'));
      assert.deepEqual(record.errors, []);
    } finally {
      await context.close();
    }
  });
});

test('with a credential the page fetches the token after Basic auth and its session starts', async () => {
  await withKobu(['-c', 'user:pass', 'sh', '-c', 'echo authed; exec sleep 600'], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`, {
      httpCredentials: { username: 'user', password: 'pass' },
    });
    try {
      await waitScreen(page, /^authed$/m);
      const init = JSON.parse(record.sent[0].toString('utf8'));
      assert.equal(init.AuthToken, Buffer.from('user:pass').toString('base64'));
      assert.doesNotMatch(kobu.log, /WS authentication failed/);
    } finally {
      await context.close();
    }
  });
});

test('a flood pauses the server while the emulator lags and resumes it after', async () => {
  const FLOOD = 20_000_000;
  const script = `printf 'go?\\n'; read x; yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c ${FLOOD}; printf '\\nflood-done\\n'; exec cat`;
  await withKobu(['-W', 'sh', '-c', script], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, /^go\?$/m);
      // Hold the emulator's write completions, as a slow emulator would.
      await page.evaluate(() => {
        const term = window.term;
        const write = term.write.bind(term);
        window.__hold = true;
        window.__held = [];
        term.write = (data, done) =>
          write(data, done && (() => (window.__hold ? window.__held.push(done) : done())));
      });
      const isPause = (m) => m.length === 1 && m[0] === 0x32;
      const isResume = (m) => m.length === 1 && m[0] === 0x33;

      await page.keyboard.press('Enter');
      await waitFor(() => record.sent.some(isPause), { timeout: 60000, what: 'PAUSE' });
      // Once paused the server sends at most what it had already read.
      let last = -1;
      await waitFor(
        () => {
          const same = record.receivedBytes === last;
          last = record.receivedBytes;
          return same;
        },
        { timeout: 60000, interval: 1000, what: 'output to stop while paused' },
      );
      // Socket buffers on loopback and the browser's own network buffers
      // hold several megabytes (6 to 10 were seen, more on a busy machine),
      // so the bound is the flood itself: without the pause all of it
      // arrives while the emulator holds its completions.
      assert.ok(record.receivedBytes < FLOOD, `received ${record.receivedBytes} bytes while paused`);
      assert.ok(!record.sent.some(isResume));
      assert.equal(await page.evaluate(() => window.__held.length > 10), true);

      await page.evaluate(() => {
        window.__hold = false;
        for (const done of window.__held.splice(0)) done();
      });
      await waitFor(() => record.sent.some(isResume), { what: 'RESUME' });
      await waitScreen(page, /^flood-done$/m, { timeout: 240000 });
      assert.ok(record.receivedBytes > FLOOD);

      // still responsive: typing goes through to cat and back
      await enter(page, 'still-here');
      await waitFor(async () => (await screenText(page)).split('still-here').length >= 3, { what: 'echo after flood' });
    } finally {
      await context.close();
    }
  });
});

test('the text "é" reaches the child as the two bytes C3 A9', async () => {
  const child = ['sh', '-c', 'stty raw -echo; echo ready; head -c 2 | od -An -tx1; exec sleep 600'];
  await withKobu(['-W', ...child], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, /ready/);
      await page.keyboard.type('é');
      await waitScreen(page, /c3 a9/);
      assert.ok(record.sent.some((m) => m.equals(Buffer.from([0x30, 0xc3, 0xa9]))));
    } finally {
      await context.close();
    }
  });
});

test('leaving asks for confirmation while connected and not after the close', async () => {
  await withKobu(['-W', 'sh', '-c', 'echo ready; read x; exit 0'], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, /^ready$/m);
      await page.mouse.click(200, 200); // the browser asks only after a user gesture
      const asked = new Promise((resolve) => page.once('dialog', resolve));
      await page.close({ runBeforeUnload: true });
      const dialog = await within(asked, 30000, 'the leave-site question');
      assert.equal(dialog.type(), 'beforeunload');
      await dialog.dismiss();
      assert.equal(page.isClosed(), false);

      await page.keyboard.press('Enter');
      await waitConsole(record, /closed with code: 1000$/);
      const dialogs = [];
      page.on('dialog', (d) => {
        dialogs.push(d.type());
        d.accept();
      });
      const closed = new Promise((resolve) => page.once('close', resolve));
      await page.close({ runBeforeUnload: true });
      await within(closed, 30000, () => `the page to close; dialogs: ${JSON.stringify(dialogs)}`);
      assert.deepEqual(dialogs, []);
    } finally {
      await context.close();
    }
  });
});
