// Screen reader mode: with -t screenReaderMode=true, or from the settings,
// Chromium's accessibility tree holds the terminal's rows; the page's own
// controls are labelled, reachable with Tab (and Shift+Tab leaves the
// terminal for them), show where the focus is, and Escape closes a panel.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Kobu } from '../lib/kobu.mjs';
import { withScreenshotOnFailure } from './artefacts.mjs';
import { enter, launchBrowser, openPage, waitFor, waitScreen } from './lib.mjs';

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

async function withPage(args, name, fn) {
  const kobu = await new Kobu(args, { env }).ready();
  try {
    const { page, context, record } = await openPage(browser, `${kobu.url}/`);
    try {
      await withScreenshotOnFailure(page, name, () => fn({ page, context, record }));
    } finally {
      await context.close();
    }
  } finally {
    await kobu.stop();
  }
}

// The names and values in Chromium's accessibility tree of the page.
async function axTexts(context, page) {
  const cdp = await context.newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).flatMap((n) => [n.name?.value, n.value?.value]).filter((t) => typeof t === 'string' && t);
  } finally {
    await cdp.detach();
  }
}

// The focused element: its accessible name, and whether the focus shows.
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const labelled = e.getAttribute('aria-label') || e.closest('label')?.firstChild?.textContent || e.textContent;
    const style = getComputedStyle(e);
    return { name: labelled?.trim().slice(0, 60), tag: e.tagName, className: e.className, visible: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 };
  });
}

test('with -t screenReaderMode=true the accessibility tree holds the rows; Tab reaches every control, with its name and a visible focus', async () => {
  await withPage(['-W', '--share', '-t', 'screenReaderMode=true', ...SHELL], 'screen-reader', async ({ page, context }) => {
    await waitScreen(page, PROMPT);
    await enter(page, 'echo sr-row-$((6 * 7))');
    await waitScreen(page, /^sr-row-42$/m);
    await waitFor(async () => (await axTexts(context, page)).some((t) => /^sr-row-42\s*$/.test(t)), { what: 'the row in the accessibility tree' });
    await page.waitForSelector('.kobu-share-button:not([hidden])');

    // from the top of the page, Tab goes through the controls to the terminal
    await page.evaluate(() => {
      document.body.tabIndex = -1;
      document.body.focus();
    });
    const seen = [];
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      seen.push(f);
      if (f.className === 'xterm-helper-textarea') break;
    }
    // each stop named, the focus visible on each
    assert.deepEqual(seen.map((f) => f.name), ['Settings', 'Share', 'Terminal input'], JSON.stringify(seen));
    for (const f of seen.slice(0, -1)) assert.ok(f.visible, `the focus shows on ${f.name}`);

    // Shift+Tab leaves the terminal for the controls; Enter opens the
    // settings, whose every field Tab reaches by its label; Escape closes
    // them and the keyboard is the terminal's
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused(page)).name, 'Share');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused(page)).name, 'Settings');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.kobu-settings');
    const fields = [(await focused(page)).name];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      fields.push((await focused(page)).name);
    }
    assert.deepEqual(fields, ['Font size', 'Font', 'Theme', 'Drawing', 'Cursor', 'Key strip']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.kobu-settings', { state: 'detached' });
    assert.equal((await focused(page)).className, 'xterm-helper-textarea');
    // and the search bar: Escape gives the keyboard back as well
    await page.keyboard.press('Control+Shift+F');
    await page.waitForSelector('.kobu-search input:focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.kobu-search', { state: 'detached' });
    await enter(page, 'echo back-$((6 * 7))');
    await waitScreen(page, /^back-42$/m);
  });
});

test('the settings turn screen reader mode on, and it is kept', async () => {
  await withPage(['-W', ...SHELL], 'screen-reader-setting', async ({ page, context }) => {
    await waitScreen(page, PROMPT);
    await enter(page, 'echo sr-row-$((6 * 7))');
    await waitScreen(page, /^sr-row-42$/m);
    assert.equal(await page.evaluate(() => !!document.querySelector('.xterm-accessibility-tree')), false);
    await page.keyboard.press('Control+Shift+S');
    await page.check('.kobu-settings [name=screenReaderMode]');
    await waitFor(async () => (await axTexts(context, page)).some((t) => /^sr-row-42\s*$/.test(t)), { what: 'the row in the accessibility tree' });
    await page.keyboard.press('Escape');
    await page.reload();
    await waitScreen(page, PROMPT);
    assert.equal(await page.evaluate(() => window.term.options.screenReaderMode), true);
  });
});
