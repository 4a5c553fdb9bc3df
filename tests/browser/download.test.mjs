// A file a program prints with the inline-file escape (OSC 1337 File=,
// inline=0), sent by the README's shell function: the page shows its
// progress, offers it, and the download holds the same bytes under the same
// name. A file over the bound, or cut short of its announced size, is not
// offered, and the page says why; an inline image still goes to the image
// add-on.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { encodePng } from '../../html/src/icon.mjs';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { withScreenshotOnFailure } from './artefacts.mjs';
import { enter, launchBrowser, openPage, waitFor, waitScreen } from './lib.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const PROMPT = /^kobu\$ $/m;

// Every text the download notice showed, even one replaced at once.
function watchNotices() {
  window.__notices = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        const span = n.className === 'kobu-download' ? n.querySelector('span') : n.nodeName === 'SPAN' && n.parentElement?.className === 'kobu-download' ? n : null;
        if (span) window.__notices.push(span.textContent);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

let browser;
let dir;
let kobu;
const name = 'a file é.bin';
// random bytes, with every byte value and a few base64 lengths' worth of tail
const content = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), randomBytes(600 * 1024 + 1)]);
before(async () => {
  browser = await launchBrowser();
  dir = tempDir('kobu-download-');
  // the function exactly as the README shows it
  const fn = /```sh\n(download\(\) \{\n[^]*?\n\})\n```/.exec(readFileSync(join(root, 'README.md'), 'utf8'))?.[1];
  assert.ok(fn, 'the download function in the README');
  writeFileSync(join(dir, 'download.sh'), `${fn}\n`);
  writeFileSync(join(dir, name), content);
  writeFileSync(join(dir, 'red.png'), encodePng(48, 24, () => [255, 0, 0, 255]));
  kobu = await new Kobu(['-W', '-w', dir, '-t', 'enableSixel=true', 'bash', '--norc', '--noprofile'], { env: { PS1: 'kobu$ ' } }).ready();
});
after(async () => {
  await browser?.close();
  await kobu?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const notices = (page) => page.evaluate(() => window.__notices);

async function waitNotice(page, re) {
  let seen = [];
  await waitFor(async () => (seen = await notices(page)).some((t) => re.test(t)), { what: () => `a notice ${re}; seen: ${JSON.stringify(seen)}` });
}

test('a printed file downloads byte for byte, after its progress and the offer; refused ones say why', async () => {
  const { page, context } = await openPage(browser, `${kobu.url}/`, { acceptDownloads: true, init: [watchNotices] });
  try {
    await withScreenshotOnFailure(page, 'download', async () => {
      await waitScreen(page, PROMPT);
      await enter(page, `. ./download.sh; download '${name}'; echo; echo sent`);
      await waitScreen(page, /^sent$/m);
      await waitNotice(page, /^a file é\.bin \(600\.3 KB\) from the terminal$/);
      // the progress said the name and how much of the announced size had come
      assert.ok((await notices(page)).some((t) => /^Receiving a file é\.bin: [\d.]+ KB of 600\.3 KB$/.test(t)), JSON.stringify(await notices(page)));
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('.kobu-download button:text-is("Save")')]);
      assert.equal(download.suggestedFilename(), name);
      assert.ok(readFileSync(await download.path()).equals(content), 'the same bytes');
      await page.waitForSelector('.kobu-download', { state: 'detached' });

      // not offered, with the reason: over the bound (refused from the
      // header alone), shorter than announced, not base64
      const refusals = [
        [`printf '\\033]1337;File=name=%s;size=99999999999;inline=0:AAAA\\a' "$(printf big.iso | base64)"`, /^big\.iso was not saved: it is larger than 64 MiB\.$/],
        [`printf '\\033]1337;File=name=%s;size=10;inline=0:AAAA\\a' "$(printf short | base64)"`, /^short was not saved: 3 bytes arrived of the 10 announced\.$/],
        [`printf '\\033]1337;File=name=%s;inline=0:AA*A\\a' "$(printf odd | base64)"`, /^odd was not saved: its content is not base64\.$/],
      ];
      for (const [command, words] of refusals) {
        await enter(page, `${command}; echo; echo refused`);
        await waitNotice(page, words);
        await page.click('.kobu-download button:text-is("Dismiss")');
        await page.waitForSelector('.kobu-download', { state: 'detached' });
      }

      // an inline image is the image add-on's: drawn, and nothing offered
      const before = (await notices(page)).length;
      await enter(page, `printf '\\033]1337;File=size=%d;inline=1:%s\\a' "$(wc -c <red.png)" "$(base64 -w0 red.png)"; echo; echo image-done`);
      await waitScreen(page, /^image-done$/m);
      const red = () =>
        page.evaluate(() => {
          const canvas = window.term.element.querySelector('canvas.xterm-image-layer');
          if (!canvas?.width || !canvas.height) return 0;
          const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
          let n = 0;
          for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60) n++;
          return n;
        });
      await waitFor(async () => (await red()) >= 48 * 24 * 0.9, { what: 'the red image drawn' });
      assert.deepEqual((await notices(page)).slice(before), []);
    });
  } finally {
    await context.close();
  }
});
