// File transfer in the page against real lrzsz on the server: ZMODEM
// downloads and uploads byte for byte, the progress line, refusing with
// Ctrl+C, and what can be checked of trzsz without its remote commands.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { enter, launchBrowser, openPage, screenText, waitConsole, waitFor, waitScreen } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A shell in a fresh directory holding data.bin (300,000 random bytes).
async function withShell(clientOptions, fn) {
  const dir = tempDir('kobu-transfer-');
  const data = randomBytes(300000);
  writeFileSync(join(dir, 'data.bin'), data);
  const options = clientOptions.flatMap((o) => ['-t', o]);
  const kobu = new Kobu(['-W', '-w', dir, ...options, ...SHELL], { env: { PS1: 'kobu$ ' } });
  let context;
  try {
    await kobu.ready();
    const opened = await openPage(browser, `${kobu.url}/`);
    context = opened.context;
    await waitScreen(opened.page, PROMPT);
    await fn({ ...opened, kobu, dir, data });
  } finally {
    await context?.close();
    await kobu.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The page gives the keyboard back as soon as its side of a transfer ends,
// but sz and rz still own the terminal for a moment and discard pending
// input on their way out, so typing waits until they are gone.
function programEnded(kobu, name) {
  return waitFor(() => !kobu.descendants().some((p) => p.name === name), {
    what: () => `${name} to end; processes: ${JSON.stringify(kobu.descendants().map((p) => p.name))}`,
  });
}

// Records the text (not byte) writes to the emulator: the progress lines.
function recordTextWrites(page) {
  return page.evaluate(() => {
    window.__texts = [];
    const term = window.term;
    const write = term.write.bind(term);
    term.write = (data, done) => {
      if (typeof data === 'string') window.__texts.push(data);
      return write(data, done);
    };
  });
}

// sz on the server: the browser saves a download equal to the file.
async function checkDownload({ page, data, kobu }) {
  await recordTextWrites(page);
  const download = page.waitForEvent('download', { timeout: 60000 });
  await enter(page, 'sz data.bin');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'data.bin');
  assert.ok(readFileSync(await file.path()).equals(data), 'downloaded bytes equal the file');

  const texts = await page.evaluate(() => window.__texts);
  const progress = texts.filter((t) => t.startsWith('\rdata.bin '));
  assert.ok(progress.length > 1, `progress lines: ${texts.length}`);
  const rate = '( \\d+\\.\\d\\d (bytes|KB|MB|GB)\\/s)?';
  for (const line of progress) assert.match(line, new RegExp(`^\\rdata\\.bin \\d+\\.\\d\\d% (0|\\d+\\.\\d\\d (bytes|KB))\\/292\\.97 KB${rate}\\x1b\\[K(\\r\\n)?$`));
  assert.match(progress.at(-1), new RegExp(`^\\rdata\\.bin 100\\.00% 292\\.97 KB\\/292\\.97 KB${rate}\\x1b\\[K\\r\\n$`));
  await waitFor(async () => (await page.evaluate(() => window.term.options.disableStdin)) === false, { what: 'typing back on' });
  await programEnded(kobu, 'sz');
  // the terminal goes on after the session, even when sz's closing "OO" is lost
  await enter(page, 'echo after-sz');
  await waitScreen(page, /^after-sz$/m);
}

test('ZMODEM: sz on the server becomes a download with the same bytes and a progress line', async () => {
  await withShell(['enableZmodem=true'], async (session) => {
    await waitConsole(session.record, /^\[kobu\] Zmodem enabled$/);
    await checkDownload(session);
  });
});

test('ZMODEM: rz on the server opens the chooser and the chosen file arrives byte for byte', async () => {
  await withShell(['enableZmodem=true'], async ({ page, dir, record, kobu }) => {
    const upload = randomBytes(200000);
    await enter(page, 'rz');
    await page.waitForSelector('.modal input.file-input', { state: 'attached' });
    assert.equal(await page.evaluate(() => window.term.options.disableStdin), true);
    await page.setInputFiles('.modal input.file-input', { name: 'up.bin', mimeType: 'application/octet-stream', buffer: upload });
    await waitFor(async () => (await page.evaluate(() => window.term.options.disableStdin)) === false, {
      timeout: 60000,
      what: 'the session to end',
    });
    await page.waitForSelector('.modal', { state: 'detached' });
    const target = join(dir, 'up.bin');
    await waitFor(() => existsSync(target) && readFileSync(target).length === upload.length, { what: 'the uploaded file' });
    assert.ok(readFileSync(target).equals(upload), 'uploaded bytes equal the chosen file');
    await programEnded(kobu, 'rz');
    await enter(page, 'echo after-upload');
    await waitScreen(page, /^after-upload$/m);
    assert.deepEqual(record.errors, []);
  });
});

test('ZMODEM: Ctrl+C while the transfer waits refuses it and typing works again', async () => {
  await withShell(['enableZmodem=true'], async ({ page, dir, kobu, record }) => {
    await enter(page, 'rz');
    await page.waitForSelector('.modal input.file-input', { state: 'attached' });
    assert.equal(await page.evaluate(() => window.term.options.disableStdin), true);
    await page.keyboard.press('Control+c');
    await waitFor(async () => (await page.evaluate(() => window.term.options.disableStdin)) === false, { what: 'typing back on' });
    await programEnded(kobu, 'rz');
    await enter(page, 'echo typed-again');
    await waitScreen(page, /^typed-again$/m);
    assert.deepEqual(
      (await screenText(page)).split('\n').filter((l) => l.includes('data.bin')),
      [],
      'nothing was transferred',
    );
    assert.equal(existsSync(join(dir, 'up.bin')), false);
    // The key that refused the transfer is not typed into the shell as well.
    const ctrlC = record.sent.filter((m) => m.length === 2 && m[0] === 0x30 && m[1] === 0x03);
    assert.equal(ctrlC.length, 0, 'Ctrl+C reached the shell');
  });
});

// trzsz's remote commands are not in the distribution: the filter is checked
// with a handshake the child prints, and sz checks that ZMODEM still works
// behind it when both are enabled.
test('trzsz with ZMODEM: output passes, sz still works, a handshake is answered, drop handlers follow the connection', async () => {
  await withShell(['enableTrzsz=true', 'enableZmodem=true', 'disableReconnect=true'], async (session) => {
    const { page, record } = session;
    await waitConsole(record, /^\[kobu\] trzsz enabled$/);
    await enter(page, 'echo passes-through');
    await waitScreen(page, /^passes-through$/m);

    await checkDownload(session);

    // the child announces an upload; the filter's answer reaches the child
    await enter(page, "stty -echo; printf '::TRZSZ:TRANSFER:R:1.1.0:1234567890123\\r\\n'; read line; stty echo; echo \"got:${line%%:*}\"");
    await waitScreen(page, /^got:#ACT$/m);

    const dragover = () =>
      page.evaluate(() => {
        const event = new Event('dragover', { cancelable: true });
        window.term.element.dispatchEvent(event);
        return event.defaultPrevented;
      });
    assert.equal(await dragover(), true);
    await enter(page, 'exit 0');
    await waitConsole(record, /^\[kobu\] websocket connection closed with code: /);
    assert.equal(await dragover(), false);
  });
});
