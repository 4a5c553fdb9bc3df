// A session outlives its connection, from the page's side: a reload comes
// back to the same shell with its screen (saved at the page's end, or sent
// again by the server), a lost connection reattaches without losing a line,
// a second tab with the same identity takes the session, and a session not
// resumed in time says so.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { tryConnect } from '../lib/ws.mjs';
import { enter, launchBrowser, openPage, relay, screenText, waitConsole, waitFor, waitOverlay, waitScreen } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;
const env = { PS1: 'kobu$ ' };
const IDENTITY = 'kobu-session';
const SCREEN = 'kobu-screen';

let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  dir = tempDir('kobu-reattach-');
  writeFileSync(join(dir, 'notes.txt'), Array.from({ length: 5 }, (_, i) => `kobu-vim-line-${i + 1}`).join('\n') + '\n');
  // asks where the cursor is and which terminal this is, then writes every
  // byte it is given to typed.txt, and asks again after an x
  writeFileSync(
    join(dir, 'ask.sh'),
    [
      'stty -echo -icanon min 1',
      "printf 'asked\\033[6n\\033[c\\n'",
      "while IFS= read -r -n1 c; do printf '%s' \"$c\" >> typed.txt; [ \"$c\" = x ] && printf 'again\\033[6n\\n'; done",
    ].join('\n') + '\n',
  );
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

async function withKobu(args, fn) {
  const kobu = new Kobu(args, { env, cwd: dir });
  try {
    await kobu.ready();
    await fn(kobu);
  } finally {
    await kobu.stop();
  }
}

// The shell's pid, printed under a tag of its own.
async function pidOf(page, tag) {
  await enter(page, `echo ${tag}=$$`);
  const text = await waitScreen(page, new RegExp(`^${tag}=\\d+$`, 'm'));
  return new RegExp(`^${tag}=(\\d+)$`, 'm').exec(text)[1];
}

function stored(page, key) {
  return page.evaluate((k) => sessionStorage.getItem(k), key);
}

async function waitIdentity(page) {
  return JSON.parse(await waitFor(() => stored(page, IDENTITY), { what: 'the identity in sessionStorage' }));
}

// The JSON_INIT of the connection opened after `from` messages were sent.
async function initAfter(record, from) {
  const m = await waitFor(() => record.sent.slice(from).find((b) => b[0] === 0x7b), { what: 'a JSON_INIT' });
  return JSON.parse(m.toString('utf8'));
}

// The colour of the first cell of the first row that is text alone.
function colourOf(page, text) {
  return page.evaluate((t) => {
    const buffer = window.term.buffer.active;
    for (let y = 0; y < buffer.length; y++) {
      const line = buffer.getLine(y);
      if (line.translateToString(true) === t) {
        const cell = line.getCell(0);
        return { palette: cell.isFgPalette(), colour: cell.getFgColor() };
      }
    }
    return null;
  }, text);
}

function banner(page) {
  return page.evaluate(() => document.querySelector('.kobu-banner.shown span')?.textContent ?? '');
}

async function waitBanner(page, words) {
  let last = '';
  await waitFor(async () => (last = await banner(page)).includes(words), { what: () => `the strip to say "${words}"; it says "${last}"` });
}

test('a reload comes back to the same shell and its coloured screen, with the saved screen and without it', async () => {
  await withKobu(['-W', '--detach-timeout', '60', ...SHELL], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, PROMPT);
      await enter(page, "printf '\\033[31m%s\\033[0m\\n' red-text");
      await waitScreen(page, /^red-text$/m);
      const pid = await pidOf(page, 'first');
      const identity = await waitIdentity(page);
      let loads = 1;
      for (const saved of [true, false]) {
        await waitFor(() => record.console.filter((l) => l === '[kobu] screen serializer loaded').length === loads, { what: 'the serializer' });
        // what the server would send from 0: a resume from the saved screen's offset needs none of it
        const from = record.sent.length;
        const bytes = record.receivedBytes;
        if (!saved) await page.addInitScript((key) => sessionStorage.removeItem(key), SCREEN);
        await page.reload();
        loads++;
        const init = await initAfter(record, from);
        assert.equal(init.resumable, true);
        assert.equal(init.resume.id, identity.id);
        assert.equal(typeof init.resume.secret, 'string');
        if (saved) assert.ok(init.resume.offset > 0, `resumed from ${init.resume.offset}`);
        else assert.equal(init.resume.offset, 0);
        await waitScreen(page, /^first=\d+$/m);
        await waitScreen(page, /^red-text$/m);
        assert.deepEqual(await colourOf(page, 'red-text'), { palette: true, colour: 1 }, saved ? 'saved screen' : 'from the history');
        assert.equal(await pidOf(page, saved ? 'second' : 'third'), pid);
        if (saved) assert.ok(record.receivedBytes - bytes < 2000, `${record.receivedBytes - bytes} bytes after the reload`);
        // the screen is taken once, by the load after its save
        assert.equal(await stored(page, SCREEN), null);
      }
      // a reload does not end the session: nothing was announced as its end
      assert.doesNotMatch(kobu.log, /process exited|killing process/);
      assert.deepEqual(record.errors, []);
    } finally {
      await context.close();
    }
  });
});

test('a reload without the saved screen draws the history again without answering its queries; live ones are answered', async () => {
  await withKobu(['-W', '--detach-timeout', '60', ...SHELL], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    const typed = () => {
      try {
        return readFileSync(join(dir, 'typed.txt'), 'latin1');
      } catch {
        return '';
      }
    };
    try {
      rmSync(join(dir, 'typed.txt'), { force: true });
      await waitScreen(page, PROMPT);
      await enter(page, 'bash ask.sh');
      // the page that saw the queries live answered both
      const answers = /^\x1b\[\d+;\d+R\x1b\[\?[\d;]+c$/;
      await waitFor(() => answers.test(typed()), { what: () => `the answers to the queries; typed: ${JSON.stringify(typed())}` });
      const live = typed();
      await waitFor(() => record.console.includes('[kobu] screen serializer loaded'), { what: 'the serializer' });
      await page.addInitScript((key) => sessionStorage.removeItem(key), SCREEN);
      await page.reload();
      await waitScreen(page, /^asked$/m);
      // typing reaches the command, and so does the answer to a query it
      // makes now; the history's queries were answered once, before
      await page.keyboard.type('x');
      await waitFor(() => /x\x1b\[\d+;\d+R$/.test(typed()), { what: () => `the answer to the live query; typed: ${JSON.stringify(typed())}` });
      assert.match(typed().slice(live.length), /^x\x1b\[\d+;\d+R$/, 'what came after the reload');
      assert.equal(typed().slice(0, live.length), live);
    } finally {
      await context.close();
    }
  });
});

// Every cell of the screen as its text and pen: colours, their kinds, and the attributes.
function screenCells(page) {
  return page.evaluate(() => {
    const buffer = window.term.buffer.active;
    const rows = [];
    for (let y = buffer.baseY; y < buffer.baseY + window.term.rows; y++) {
      const line = buffer.getLine(y);
      const cells = [];
      for (let x = 0; x < window.term.cols; x++) {
        const c = line.getCell(x);
        cells.push([c.getChars(), c.getFgColorMode(), c.getFgColor(), c.getBgColorMode(), c.getBgColor(), c.isInverse(), c.isBold()].join(','));
      }
      rows.push(cells);
    }
    return rows;
  });
}

function differentCells(before, after) {
  let n = 0;
  before.forEach((row, y) => row.forEach((cell, x) => (n += after[y]?.[x] === cell ? 0 : 1)));
  return n;
}

test('vim comes back drawn after a reload, with the saved screen and without it, its selection in its own colours', async () => {
  await withKobu(['-W', '--detach-timeout', '60', ...SHELL], async (kobu) => {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, PROMPT);
      await enter(page, 'vim -u NONE -N notes.txt');
      await waitScreen(page, /^kobu-vim-line-5$/m);
      await waitScreen(page, /"notes\.txt" 5L/);
      // a visual selection leaves the terminal drawing in the selection's
      // colours; showcmd counts its lines once drawn
      await enter(page, ':set showcmd');
      await page.keyboard.press('j');
      await page.keyboard.press('Shift+V');
      await page.keyboard.press('j');
      await waitScreen(page, /-- VISUAL LINE --\s+2\s*$/m);
      const drawn = await screenCells(page);
      let loads = 0;
      for (const saved of [true, false]) {
        await waitFor(() => record.console.filter((l) => l === '[kobu] screen serializer loaded').length > loads, { what: 'the serializer' });
        loads++;
        if (!saved) await page.addInitScript((key) => sessionStorage.removeItem(key), SCREEN);
        await page.reload();
        await waitScreen(page, /^kobu-vim-line-1\n[^]*^kobu-vim-line-5\n~/m);
        assert.equal(await page.evaluate(() => window.term.buffer.active.type), 'alternate', saved ? 'saved screen' : 'from the history');
        if (!saved) continue;
        // the saved screen ends with the pen vim left: its selection's colours stay on the selection
        await waitScreen(page, /-- VISUAL LINE --\s+2\s*$/m);
        assert.equal(differentCells(drawn, await screenCells(page)), 0, 'cells unlike those before the reload');
        // and what vim draws next, clearing after its text, takes the pen it set
        await page.keyboard.press('k');
        await waitScreen(page, /-- VISUAL LINE --\s+1\s*$/m);
        await page.keyboard.press('j');
        await waitScreen(page, /-- VISUAL LINE --\s+2\s*$/m);
        await waitFor(async () => differentCells(drawn, await screenCells(page)) === 0, { what: 'the same cells after moving the selection back' });
        await page.keyboard.press('Escape');
      }
      // and it is the same vim: quitting it gives the shell back
      await enter(page, ':q!');
      await waitFor(async () => (await page.evaluate(() => window.term.buffer.active.type)) === 'normal', { what: 'the normal screen' });
      await waitScreen(page, PROMPT);
    } finally {
      await context.close();
    }
  });
});

test('a lost connection reattaches by itself: "Reconnected", and every line of a flood once and in order', async () => {
  await withKobu(['-W', '--detach-timeout', '60', ...SHELL], async (kobu) => {
    const cable = await relay(kobu.port);
    const { page, context, record } = await openPage(browser, `${cable.url}/`);
    try {
      await waitScreen(page, PROMPT);
      const identity = await waitIdentity(page);
      await enter(page, 'for i in $(seq 1 400); do echo line-$i; sleep 0.005; done; echo flood-done');
      await waitScreen(page, /^line-40$/m);
      const from = kobu.log.length;
      cable.cut();
      await kobu.waitLog(/detached, kept for 60 s/, { from });
      await waitOverlay(page, 'Reconnected');
      await waitScreen(page, /^flood-done$/m);
      const lines = (await screenText(page)).split('\n').filter((l) => /^line-\d+$/.test(l));
      assert.deepEqual(lines, Array.from({ length: 400 }, (_, i) => `line-${i + 1}`));
      // the reattach names its instance for a balancer, and the page's query stays
      const instance = identity.id.slice(identity.id.indexOf('.') + 1);
      assert.equal(record.sockets.length, 2);
      assert.equal(record.sockets[1], `${cable.url.replace('http', 'ws')}/ws?instance=${encodeURIComponent(instance)}`);
      await kobu.waitLog(/reattached from/);
    } finally {
      await context.close();
      await cable.close();
    }
  });
});

test('an outage past the sixth try: the page keeps trying, counts down, and comes back at once when the browser is online', async () => {
  await withKobu(['-W', '--detach-timeout', '300', ...SHELL], async (kobu) => {
    const cable = await relay(kobu.port);
    const { page, context, record } = await openPage(browser, `${cable.url}/`);
    try {
      await waitScreen(page, PROMPT);
      const pid = await pidOf(page, 'before');
      await waitIdentity(page);
      // the network goes: nothing gets through, and the browser says it is offline
      cable.down = true;
      cable.cut();
      await context.setOffline(true);
      // six tries fail (about 30 s); the page still counts down to the next
      const ended = () => record.console.filter((l) => /^\[kobu\] session ended: (lost|unreachable)$/.test(l)).length;
      await waitFor(() => ended() >= 7, { timeout: 90_000, what: () => `seven failed tries; ${ended()} so far` });
      await waitBanner(page, 'Reconnecting in');
      assert.doesNotMatch(await banner(page), /Press/);
      // the network is back: the next try is now, not at the end of the count
      const seen = (await page.evaluate(() => window.__overlays)).length;
      cable.down = false;
      await context.setOffline(false);
      await waitConsole(record, /^\[kobu\] online again: reconnecting now$/);
      await waitOverlay(page, 'Reconnected', { after: seen });
      assert.equal(await pidOf(page, 'after'), pid);
    } finally {
      await context.close();
      await cable.close();
    }
  });
});

test('a second tab with the same identity takes the session; the first says why and forgets it', async () => {
  await withKobu(['-W', '--detach-timeout', '60', ...SHELL], async (kobu) => {
    const first = await openPage(browser, `${kobu.url}/`);
    let second;
    try {
      await waitScreen(first.page, PROMPT);
      const pid = await pidOf(first.page, 'first');
      const identity = await stored(first.page, IDENTITY);
      await waitIdentity(first.page);
      // a duplicated tab starts with a copy of the first one's sessionStorage
      second = await openPage(browser, `${kobu.url}/`, { init: [([key, value]) => sessionStorage.setItem(key, value), [IDENTITY, identity]] });
      await waitScreen(second.page, /^first=\d+$/m);
      await waitBanner(first.page, 'this session was opened in another tab or window');
      assert.equal(await stored(first.page, IDENTITY), null);
      assert.equal(await pidOf(second.page, 'second'), pid);
    } finally {
      await first.context.close();
      await second?.context.close();
    }
  });
});

test('a session not resumed within the detach timeout: the page says so and forgets it', async () => {
  await withKobu(['-W', '--detach-timeout', '1', ...SHELL], async (kobu) => {
    const cable = await relay(kobu.port);
    const { page, context } = await openPage(browser, `${cable.url}/`);
    try {
      await waitScreen(page, PROMPT);
      await waitIdentity(page);
      const from = kobu.log.length;
      cable.down = true;
      cable.cut();
      await kobu.waitLog(/ending the detached session: /, { from });
      cable.down = false;
      await waitBanner(page, 'the session ended: it was not resumed within 1 second');
      assert.equal(await stored(page, IDENTITY), null);
      // the next session, when asked for, is a new one
      await page.keyboard.press('Enter');
      await waitFor(async () => (await banner(page)) === '', { what: 'the strip to go' });
      await waitScreen(page, PROMPT);
      await waitIdentity(page);
    } finally {
      await context.close();
      await cable.close();
    }
  });
});

// Someone sends wrong secrets for this page's session until the server holds
// the session back for a few seconds: the page, cut off then, is told "too
// many attempts", keeps its identity, tries again by itself with growing
// waits, and comes back to the same shell.
test('a reattach held back as "too many attempts" is tried again with the identity kept', async () => {
  await withKobu(['-W', '--detach-timeout', '60', ...SHELL], async (kobu) => {
    const cable = await relay(kobu.port);
    const { page, context } = await openPage(browser, `${cable.url}/`);
    try {
      await waitScreen(page, PROMPT);
      const pid = await pidOf(page, 'before');
      const identity = await waitIdentity(page);
      // Seven counted failures: the session is then held back for 4 s.
      const wrong = { id: identity.id, secret: 'A'.repeat(22), offset: 0 };
      let failures = 0;
      for (let i = 0; i < 200 && failures < 7; i++) {
        const { client } = await tryConnect(kobu, { wsOptions: { localAddress: '127.0.0.5' } });
        const reason = new Promise((resolve) => client.ws.on('close', (_code, r) => resolve(r.toString())));
        client.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resume: wrong })), { binary: true });
        if ((await reason) === 'not allowed') failures++;
        else await new Promise((r) => setTimeout(r, 250));
      }
      assert.equal(failures, 7);
      const from = kobu.log.length;
      cable.cut();
      await kobu.waitLog(/reattach refused: too many attempts/, { from });
      await waitBanner(page, 'the session could not be resumed: too many attempts.');
      assert.equal(JSON.parse(await stored(page, IDENTITY)).id, identity.id);
      await waitOverlay(page, 'Reconnected');
      assert.equal(await pidOf(page, 'after'), pid);
    } finally {
      await context.close();
      await cable.close();
    }
  });
});
