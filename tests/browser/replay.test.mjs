// The recording player: kobu --replay shows one recording in the page, at
// its own speed, with pause and seek, and starts nothing.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { withScreenshotOnFailure } from './artefacts.mjs';
import { launchBrowser, openPage, screenText, waitFor, waitScreen } from './lib.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A small recording: a resize part way, a full-screen program that leaves
// again, and a last line at 0.8 s; a marker and a cut-off last line (a full
// disk) are passed over.
const CAST = [
  { version: 2, width: 40, height: 10, timestamp: 1767323045, command: 'sh', env: { TERM: 'xterm-256color', SHELL: '/bin/sh' }, title: 'demo' },
  [0.1, 'o', 'first line\r\n'],
  [0.2, 'r', '50x12'],
  [0.3, 'o', '\u001b[?1049h\u001b[Halt screen\u001b[?1049l'],
  [0.4, 'o', '\u001b[31mred\u001b[0m second \u00e9\u20ac\r\n'],
  [0.5, 'i', 'typed'],
  [0.8, 'o', 'final line\r\n'],
  [0.8, 'm', 'recording stopped: write failed'],
].map((line) => JSON.stringify(line)).join('\n') + '\n[0.9, "o", "cut of';

const size = (page) => page.evaluate(() => [window.term.cols, window.term.rows]);

test('the player shows the final screen after playing and after seeking', async (t) => {
  const file = join(tempDir('kobu-replay-'), 'demo.cast');
  writeFileSync(file, CAST);
  const k = new Kobu(['--replay', file]);
  t.after(() => k.stopClean());
  await k.ready();
  const { page, record } = await openPage(browser, `${k.url}/`);
  await withScreenshotOnFailure(page, 'replay', async () => {
    assert.match(page.url(), /\/replay$/);
    const final = await waitScreen(page, /final line/);
    assert.match(final, /^first line\nred second é€\nfinal line\n/);
    assert.doesNotMatch(final, /alt screen|cut of|typed/);
    assert.deepEqual(await size(page), [50, 12]);
    assert.equal(await page.title(), 'demo');
    await waitFor(async () => (await page.locator('.kobu-replay-bar button').textContent()) === 'Play', { what: 'the player to stop at the end' });

    // Back to before the resize: only the first line, at the first size.
    await page.locator('.kobu-replay-bar input[type=range]').fill('0.15');
    await waitFor(async () => /^first line\n*$/.test(await screenText(page)), { what: async () => `the screen at 0.15 s: ${JSON.stringify(await screenText(page))}` });
    assert.deepEqual(await size(page), [40, 10]);

    // Seeking while stopped leaves the player stopped there; Play goes on
    // from that point to the end.
    assert.equal(await page.locator('.kobu-replay-bar button').textContent(), 'Play');
    await page.locator('.kobu-replay-bar button').click();
    const again = await waitScreen(page, /final line/);
    assert.equal(again, final);
    assert.deepEqual(await size(page), [50, 12]);
  });
  assert.deepEqual(record.sockets, []);
  assert.deepEqual(record.errors, []);
  assert.deepEqual(k.descendants(), []);
});

test('pause holds a long recording, and the slider reaches its end', async (t) => {
  const file = join(tempDir('kobu-replay-'), 'long.cast');
  writeFileSync(file, '{"version": 2, "width": 30, "height": 5}\n[0.1, "o", "early"]\n[3600, "o", "\\r\\nan hour later"]\n');
  const k = new Kobu(['--replay', file]);
  t.after(() => k.stopClean());
  await k.ready();
  const { page } = await openPage(browser, `${k.url}/`);
  await withScreenshotOnFailure(page, 'replay-long', async () => {
    const button = page.locator('.kobu-replay-bar button');
    await waitScreen(page, /early/);
    // An hour to the next event: the player is surely still playing.
    assert.equal(await button.textContent(), 'Pause');
    await button.click();
    assert.equal(await button.textContent(), 'Play');
    assert.match(await page.locator('.kobu-replay-bar span').textContent(), /^\d+:\d\d\.\d \/ 60:00\.0$/);
    await page.locator('.kobu-replay-bar input[type=range]').fill('3600');
    assert.match(await waitScreen(page, /an hour later/), /^early\nan hour later/);
    assert.equal(await button.textContent(), 'Play');
  });
});

// A recording wider and taller than the window: the bar stays in view and
// takes clicks, the recording is scaled to the window's width down to the
// smallest font, then scrolls, and every cell can be brought into view.
test('the player fits small windows', async (t) => {
  const rows = Array.from({ length: 40 }, (_, i) => `row ${i + 1}`.padEnd(117, '.') + (i === 39 ? 'END' : '|||'));
  const file = join(tempDir('kobu-replay-'), 'wide.cast');
  writeFileSync(file, [
    JSON.stringify({ version: 2, width: 120, height: 40 }),
    JSON.stringify([0.1, 'o', rows.join('\r\n')]),
    JSON.stringify([3600, 'o', 'later']),
  ].join('\n') + '\n');
  const k = new Kobu(['--replay', file]);
  t.after(() => k.stopClean());
  await k.ready();
  for (const viewport of [{ width: 800, height: 350 }, { width: 390, height: 844 }]) {
    const { page, context } = await openPage(browser, `${k.url}/`, { viewport });
    try {
      await withScreenshotOnFailure(page, `replay-${viewport.width}`, async () => {
        await waitScreen(page, /END$/m);
        const layout = await page.evaluate(() => {
          const rect = (e) => e.getBoundingClientRect().toJSON();
          const box = document.querySelector('.kobu-term');
          const bar = document.querySelector('.kobu-replay-bar');
          const hit = (e) => {
            const r = e.getBoundingClientRect();
            return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === e;
          };
          const wide = box.scrollWidth > box.clientWidth;
          box.scrollLeft = box.scrollWidth;
          box.scrollTop = box.scrollHeight;
          return {
            box: rect(box),
            inner: { width: box.clientWidth, height: box.clientHeight },
            bar: rect(bar),
            screen: rect(document.querySelector('.xterm-screen')),
            wide,
            hits: [...bar.querySelectorAll('button, input')].map(hit),
            fontSize: window.term.options.fontSize,
          };
        });
        const what = JSON.stringify(layout);
        assert.deepEqual(layout.hits, [true, true], what);
        assert.ok(layout.bar.bottom <= viewport.height && layout.bar.right <= viewport.width, what);
        assert.ok(layout.box.bottom <= layout.bar.top, what);
        // scrolled to its end, the recording's last cell is in view
        assert.ok(layout.screen.right <= layout.box.x + layout.inner.width + 1, what);
        assert.ok(layout.screen.bottom <= layout.box.y + layout.inner.height + 1, what);
        if (viewport.width === 800) {
          assert.equal(layout.wide, false, `120 columns fit 800 pixels: ${what}`);
        } else {
          assert.equal(layout.fontSize, 8, what);
          assert.equal(layout.wide, true, what);
        }
        const button = page.locator('.kobu-replay-bar button');
        assert.equal(await button.textContent(), 'Pause');
        await button.click();
        assert.equal(await button.textContent(), 'Play');
        await page.locator('.kobu-replay-bar input[type=range]').fill('3600');
        await waitScreen(page, /later/);
      });
    } finally {
      await context.close();
    }
  }
});
