// Sixel images: with enableSixel the image add-on draws what img2sixel
// prints; without it the same output draws nothing.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { encodePng } from '../../html/src/icon.mjs';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { launchBrowser, openPage, waitConsole, waitFor, waitScreen } from './lib.mjs';

// A solid red 48x24 PNG, enough for img2sixel.
const redPng = (width = 48, height = 24) => encodePng(width, height, () => [255, 0, 0, 255]);

// Red pixels on the image add-on's canvas layer (0 when it has none).
function redPixels(page) {
  return page.evaluate(() => {
    const canvas = window.term.element.querySelector('canvas.xterm-image-layer');
    if (!canvas || !canvas.width || !canvas.height) return 0;
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let red = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] < 60 && data[i + 2] < 60 && data[i + 3] > 200) red++;
    return red;
  });
}

let browser;
let dir;
before(async () => {
  browser = await launchBrowser();
  dir = tempDir('kobu-sixel-');
  writeFileSync(join(dir, 'red.png'), redPng());
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

for (const enabled of [true, false]) {
  test(`img2sixel ${enabled ? 'draws pixels with' : 'draws nothing without'} enableSixel`, async () => {
    const options = enabled ? ['-t', 'enableSixel=true'] : [];
    const script = 'img2sixel red.png; echo; echo image-done; exec sleep 600';
    const kobu = new Kobu(['-w', dir, ...options, 'sh', '-c', script]);
    try {
      await kobu.ready();
      const { page, context, record } = await openPage(browser, `${kobu.url}/`);
      try {
        await waitScreen(page, /^image-done$/m);
        if (enabled) {
          await waitConsole(record, /^\[kobu\] Sixel enabled$/);
          // 48x24 pixels of red, drawn at the image's own size
          await waitFor(async () => (await redPixels(page)) >= 48 * 24 * 0.9, { what: 'red pixels' });
        } else {
          assert.equal(await redPixels(page), 0);
          assert.ok(!record.console.includes('[kobu] Sixel enabled'));
        }
      } finally {
        await context.close();
      }
    } finally {
      await kobu.stop();
    }
  });
}

// Text after an image starts on the row below the image's last row, so it
// never covers the image's bottom; the image is 24 pixels high, which ends
// part-way through a cell row at the default font size.
test('text after an image starts below it', async () => {
  const script = 'img2sixel red.png; printf after-image; exec sleep 600';
  const kobu = new Kobu(['-w', dir, '-t', 'enableSixel=true', 'sh', '-c', script]);
  try {
    await kobu.ready();
    const { page, context } = await openPage(browser, `${kobu.url}/`);
    try {
      await waitScreen(page, /after-image/);
      const where = await page.evaluate(() => {
        const buffer = window.term.buffer.active;
        let row = -1;
        for (let y = 0; y < buffer.length && row < 0; y++) if (buffer.getLine(y).translateToString(true).includes('after-image')) row = y;
        return { row, cell: window.term._core._renderService.dimensions.css.cell.height };
      });
      // the image starts at the top of row 0
      assert.ok(where.row * where.cell >= 24, `text on row ${where.row} with ${where.cell}px cells overlaps a 24px image`);
      await waitFor(async () => (await redPixels(page)) >= 48 * 24 * 0.9, { what: 'the whole red image' });
    } finally {
      await context.close();
    }
  } finally {
    await kobu.stop();
  }
});
