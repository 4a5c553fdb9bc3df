// Search in the scrollback: Ctrl+Shift+F opens the bar, which finds a word
// in ten thousand lines, counts the matches and moves between them, takes
// case, whole words and expressions; Escape gives the keyboard back to the
// terminal. On a touch screen a button opens it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Kobu } from '../lib/kobu.mjs';
import { withScreenshotOnFailure } from './artefacts.mjs';
import { enter, launchBrowser, openPage, waitFor, waitScreen } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;
const env = { PS1: 'kobu$ ' };

let browser;
let kobu;
before(async () => {
  browser = await launchBrowser();
  kobu = await new Kobu(['-W', '-t', 'scrollback=20000', ...SHELL], { env }).ready();
});
after(async () => {
  await browser?.close();
  await kobu?.stop();
});

const count = (page) => page.evaluate(() => document.querySelector('.kobu-search-count')?.textContent ?? '');

async function waitCount(page, want) {
  let last;
  const fits = (text) => (typeof want === 'string' ? text === want : want.test(text));
  await waitFor(async () => fits((last = await count(page))), { what: () => `the count "${want}"; it says "${last}"` });
}

// The buffer line of the selected match, and its text.
const selected = (page) => page.evaluate(() => ({ line: window.term.getSelectionPosition()?.start.y, text: window.term.getSelection() }));

test('finds a word in ten thousand lines of scrollback and moves between the matches; Escape gives the keyboard back', async () => {
  const { page, context } = await openPage(browser, `${kobu.url}/`);
  try {
    await withScreenshotOnFailure(page, 'search', async () => {
      await waitScreen(page, PROMPT);
      // a match on rows 3333, 6666 and 9999 of 10,000 (and none in the command)
      await enter(page, `awk 'BEGIN { for (i = 1; i <= 10000; i++) print (i % 3333 ? "row " i : "kobu-" "needle " i) }'; echo done`);
      await waitScreen(page, /^row 10000\ndone\n/m);
      await page.keyboard.press('Control+Shift+F');
      await page.waitForSelector('.kobu-search input[type=search]:focus');
      await page.keyboard.type('kobu-needle');
      await waitFor(async () => /^[123] of 3$/.test(await count(page)), { what: 'three matches' });
      const at = async () => ({ index: Number((await count(page)).split(' ')[0]), ...(await selected(page)) });
      const seen = [await at()];
      // Enter goes on to the next match, round from the last to the first; Shift+Enter back
      for (const key of ['Enter', 'Enter', 'Enter', 'Shift+Enter']) {
        const before = await count(page);
        await page.keyboard.press(key);
        await waitFor(async () => (await count(page)) !== before, { what: `a move with ${key}` });
        seen.push(await at());
      }
      const next = (i) => (i % 3) + 1;
      assert.deepEqual(seen.map((s) => s.index), [0, 1, 2, 3, 2].map((k) => next(seen[0].index - 1 + k)));
      // each match selected on its own row, the rows in the order of the matches
      const rows = seen.map((s) => s.line);
      assert.equal(new Set(rows.slice(0, 3)).size, 3, `rows ${rows}`);
      assert.deepEqual([rows[3], rows[4]], [rows[0], rows[2]]);
      for (const { line, text } of seen) {
        assert.equal(text, 'kobu-needle');
        assert.match(await page.evaluate((y) => window.term.buffer.active.getLine(y).translateToString(true), line), /^kobu-needle (3333|6666|9999)$/);
      }
      // every match is highlighted
      assert.ok((await page.evaluate(() => document.querySelectorAll('.xterm-decoration-container > *').length)) >= 3);

      // case, whole word and expression: a table of what each finds
      const cases = [
        ['KOBU-NEEDLE', [], /^[123] of 3$/],
        ['KOBU-NEEDLE', ['Match case'], 'no matches'],
        ['kobu-need', [], /^[123] of 3$/],
        ['kobu-need', ['Whole word'], 'no matches'],
        ['needle 6+$', [], 'no matches'],
        ['needle 6+$', ['Regular expression'], '1 of 1'],
        ['needle (', ['Regular expression'], 'not a valid expression'],
      ];
      for (const [text, boxes, want] of cases) {
        for (const name of ['Match case', 'Whole word', 'Regular expression']) {
          await page.getByRole('checkbox', { name }).setChecked(boxes.includes(name));
        }
        await page.fill('.kobu-search input[type=search]', text);
        await waitCount(page, want);
      }

      // Escape closes the bar; the keyboard is the terminal's again
      await page.keyboard.press('Escape');
      await page.waitForSelector('.kobu-search', { state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.className), 'xterm-helper-textarea');
      assert.equal(await page.evaluate(() => document.querySelectorAll('.xterm-decoration-container > *').length), 0);
      await enter(page, 'echo after-$((6 * 7))');
      await waitScreen(page, /^after-42$/m);
    });
  } finally {
    await context.close();
  }
});

test('a touch screen has a button that opens the search bar', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 700 }, isMobile: true, hasTouch: true });
  try {
    const page = await context.newPage();
    await page.goto(`${kobu.url}/`);
    await withScreenshotOnFailure(page, 'search-touch', async () => {
      await waitScreen(page, PROMPT);
      await page.tap('.kobu-search-button');
      await page.waitForSelector('.kobu-search input[type=search]');
      await page.tap('.kobu-search-button');
      await page.waitForSelector('.kobu-search', { state: 'detached' });
    });
  } finally {
    await context.close();
  }
});
