// What a ZMODEM transfer looks like on screen: no protocol bytes shown as
// text, a progress line that ends clean, and an upload dialog with a title
// and a Cancel that ends the transfer and gives the shell back.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { withScreenshotOnFailure } from './artefacts.mjs';
import { enter, launchBrowser, openPage, screenText, waitFor, waitScreen } from './lib.mjs';

const PROMPT = /^kobu\$ $/m;
// a ZMODEM hex header, as rz and sz print it
const RAW = /\*\*\x18?B0|B0100|B00000/;

let browser;
let dir;
let kobu;
before(async () => {
  browser = await launchBrowser();
  dir = tempDir('kobu-transfer-ui-');
  writeFileSync(join(dir, 'big.bin'), randomBytes(3 * 1024 * 1024));
  kobu = await new Kobu(['-W', '-w', dir, '-t', 'enableZmodem=true', 'bash', '--norc', '--noprofile'], { env: { PS1: 'kobu$ ' } }).ready();
});
after(async () => {
  await browser?.close();
  await kobu?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('sz: no protocol text, and the progress line ends as one clean line', async () => {
  const { page, context } = await openPage(browser, `${kobu.url}/`, { acceptDownloads: true });
  try {
    await withScreenshotOnFailure(page, 'sz-progress', async () => {
      await waitScreen(page, PROMPT);
      const download = page.waitForEvent('download', { timeout: 60000 });
      await enter(page, 'sz big.bin');
      await download;
      await waitFor(async () => (await page.evaluate(() => window.term.options.disableStdin)) === false, { what: 'typing back on' });
      await enter(page, 'echo after-sz');
      await waitScreen(page, /^after-sz$/m);
      const lines = (await screenText(page)).split('\n');
      assert.ok(!lines.some((l) => RAW.test(l)), lines.join('\n'));
      const progress = lines.filter((l) => l.startsWith('big.bin '));
      assert.equal(progress.length, 1, progress.join('\n'));
      assert.match(progress[0], /^big\.bin 100\.00% 3\.00 MB\/3\.00 MB \d+\.\d\d (bytes|KB|MB|GB)\/s$/);
    });
  } finally {
    await context.close();
  }
});

test('rz: a titled dialog, no protocol text, and Cancel ends the transfer and gives the shell back', async () => {
  const { page, context } = await openPage(browser, `${kobu.url}/`);
  try {
    await withScreenshotOnFailure(page, 'rz-cancel', async () => {
      await waitScreen(page, PROMPT);
      await enter(page, 'rz; echo "rz-ended $?"');
      await page.waitForSelector('.modal header');
      assert.equal(await page.textContent('.modal header'), 'Upload files to the server');
      assert.ok(!RAW.test(await screenText(page)), await screenText(page));
      await page.click('.modal button.file-cancel');
      await page.waitForSelector('.modal', { state: 'detached' });
      await waitScreen(page, /rz-ended \d+/, { timeout: 60000 });
      await waitFor(async () => (await page.evaluate(() => window.term.options.disableStdin)) === false, { what: 'typing back on' });
      await enter(page, 'echo shell-back');
      await waitScreen(page, /^shell-back$/m);
      assert.ok(!RAW.test(await screenText(page)), await screenText(page));
    });
  } finally {
    await context.close();
  }
});
