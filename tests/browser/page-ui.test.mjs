// What the page shows besides the terminal's text: the read-only badge and
// hint, a terminal that fills its window with every renderer, the copy
// notice, pasting with Ctrl+Shift+V, and the key strip on touch screens.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Kobu } from '../lib/kobu.mjs';
import { withScreenshotOnFailure } from './artefacts.mjs';
import { launchBrowser, openPage, resizes, screenText, waitConsole, waitFor, waitOverlay, waitScreen } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;
const env = { PS1: 'kobu$ ' };

let browser;
let writable;
before(async () => {
  browser = await launchBrowser();
  writable = await new Kobu(['-W', ...SHELL], { env }).ready();
});
after(async () => {
  await browser?.close();
  await writable?.stop();
});

async function onPage(url, name, fn, options) {
  const { page, context, record } = await openPage(browser, url, options);
  try {
    await withScreenshotOnFailure(page, name, () => fn({ page, record, context }));
  } finally {
    await context.close();
  }
}

const badgeShown = (page) => page.evaluate(() => !!document.querySelector('.kobu-badge.shown'));

test('read-only: a badge, a steady cursor and a hint on a key press; none of it when writable', async () => {
  const kobu = await new Kobu(SHELL, { env }).ready();
  try {
    await onPage(`${kobu.url}/`, 'read-only', async ({ page }) => {
      await waitScreen(page, PROMPT);
      await waitFor(() => badgeShown(page), { what: 'the read-only badge' });
      assert.equal(await page.evaluate(() => document.querySelector('.kobu-badge').textContent), 'read-only');
      assert.equal(await page.evaluate(() => window.term.options.cursorBlink), false);
      // the first key says why, later ones only that it went nowhere
      await page.keyboard.press('a');
      await waitOverlay(page, 'this server shares the terminal read-only');
      const seen = (await page.evaluate(() => window.__overlays)).length;
      await page.keyboard.press('b');
      await waitOverlay(page, 'read-only', { after: seen });
    });
  } finally {
    await kobu.stop();
  }
  await onPage(`${writable.url}/`, 'writable', async ({ page }) => {
    await waitScreen(page, PROMPT);
    await page.keyboard.type('echo typed');
    await page.keyboard.press('Enter');
    await waitScreen(page, /^typed$/m);
    assert.equal(await badgeShown(page), false);
    assert.ok(!(await page.evaluate(() => window.__overlays)).includes('read-only'));
  });
});

// Space the terminal leaves unused inside its padding and scroll bar, and
// the size of one cell; the drawn rows or canvas must come within a cell.
function unused(page) {
  return page.evaluate(() => {
    const term = window.term;
    const el = term.element;
    const style = getComputedStyle(el);
    const viewport = el.querySelector('.xterm-viewport');
    const screen = el.querySelector('.xterm-screen').getBoundingClientRect();
    const width = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - (viewport.offsetWidth - viewport.clientWidth);
    const height = el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    return { width: width - screen.width, height: height - screen.height, cell: { width: screen.width / term.cols, height: screen.height / term.rows } };
  });
}

function fills(u) {
  return u.width >= 0 && u.width < u.cell.width && u.height >= 0 && u.height < u.cell.height;
}

describe('the terminal fills its window', { concurrency: 3 }, () => {
  for (const renderer of ['webgl', 'canvas', 'dom']) {
    test(`with the ${renderer} renderer, and again after a resize`, async () => {
      await onPage(`${writable.url}/?rendererType=${renderer}`, `fill-${renderer}`, async ({ page, record }) => {
        await waitScreen(page, PROMPT);
        await waitConsole(record, new RegExp(`${renderer === 'webgl' ? 'WebGL' : renderer} renderer loaded`));
        await waitFor(async () => fills(await unused(page)), { what: `a fitted terminal: ${JSON.stringify(await unused(page))}` });
        await page.setViewportSize({ width: 733, height: 411 });
        await waitFor(async () => fills(await unused(page)), { what: `a fitted terminal after resize: ${JSON.stringify(await unused(page))}` });
      });
    });
  }
});

// The size the command starts with is the one the renderer draws: the page
// sends no resize after the first output when the window stays as it is.
describe('the first size is the final size', { concurrency: 2 }, () => {
  for (const renderer of ['webgl', 'canvas', 'dom']) {
    test(`with the ${renderer} renderer`, async () => {
      const url = `${writable.url}/?rendererType=${renderer}`;
      await onPage(url, `first-size-${renderer}`, async ({ page, record }) => {
        await waitScreen(page, PROMPT);
        await waitConsole(record, new RegExp(`${renderer === 'webgl' ? 'WebGL' : renderer} renderer loaded`));
        await page.keyboard.type('stty size');
        await page.keyboard.press('Enter');
        const init = JSON.parse(record.sent[0].toString('utf8'));
        const [, rows, columns] = /^(\d+) (\d+)$/m.exec(await waitScreen(page, /^\d+ \d+$/m));
        assert.deepEqual([Number(columns), Number(rows)], [init.columns, init.rows], 'the size the command has');
        assert.deepEqual(await page.evaluate(() => [window.term.cols, window.term.rows]), [init.columns, init.rows]);
        assert.deepEqual(resizes(record), []);
        await waitFor(async () => fills(await unused(page)), { what: `a fitted terminal: ${JSON.stringify(await unused(page))}` });
      }, { viewport: { width: 1280, height: 800 } });
    });
  }
});

test('a selection says "Copied"; Ctrl+Shift+V pastes, and the first Ctrl+V says how to paste', async () => {
  await onPage(`${writable.url}/`, 'clipboard', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: writable.url });
    await waitScreen(page, PROMPT);
    await page.evaluate(() => window.term.selectAll());
    await waitOverlay(page, 'Copied');

    await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((40+2))'));
    await page.keyboard.press('Control+Shift+V');
    await page.keyboard.press('Enter');
    await waitScreen(page, /^pasted-42$/m);

    await page.keyboard.press('Control+V');
    await waitOverlay(page, 'Ctrl+V goes to the command; paste with Ctrl+Shift+V');
  });
});

test('Ctrl+V pastes with ctrlVPaste=true', async () => {
  await onPage(`${writable.url}/?ctrlVPaste=true`, 'ctrl-v', async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: writable.url });
    await waitScreen(page, PROMPT);
    await page.evaluate(() => navigator.clipboard.writeText('echo via-ctrl-$((1+1))'));
    await page.keyboard.press('Control+V');
    await page.keyboard.press('Enter');
    await waitScreen(page, /^via-ctrl-2$/m);
  });
});

test('a program may set the clipboard (OSC 52) but a read gets no answer', async () => {
  // The read comes before a device-attributes request, which the terminal
  // always answers: the program takes its input up to that answer, so
  // anything a clipboard read sent back would come first.
  const script = [
    'stty raw -echo; printf "ready\\r\\n"; IFS= read -r -n1 go',
    'printf "\\033]52;c;?\\007\\033[c"; got=',
    'until [[ $got == *"[?"*c ]]; do IFS= read -r -n1 ch || break; got+=$ch; done',
    'stty sane; printf "got %q\\n" "$got"',
    'printf "\\033]52;c;%s\\007" "$(printf "written by osc52 é€" | base64)"; exec sleep 600',
  ].join('; ');
  const kobu = await new Kobu(['-W', 'bash', '-c', script]).ready();
  try {
    await onPage(`${kobu.url}/`, 'osc52', async ({ page, context }) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: kobu.url });
      await waitScreen(page, /ready/);
      await page.evaluate(() => navigator.clipboard.writeText('copied-secret'));
      await page.keyboard.type('g');
      const screen = await waitScreen(page, /^got /m);
      assert.match(screen, /^got \$'\\E\[\?1;2c'$/m);
      await waitFor(() => page.evaluate(() => navigator.clipboard.readText().then((t) => t === 'written by osc52 é€')), {
        what: 'the clipboard set by the program',
      });
    });
  } finally {
    await kobu.stop();
  }
});

// Every part of the page's own UI (outside the emulator's text) and the
// class names of those seen, with the fonts that are not the system's UI
// font; an overlay is shown in the same turn so it is there to be seen.
function uiFonts(page) {
  return page.evaluate(() => {
    window.term.selectAll();
    const ui = [...document.body.querySelectorAll('*')].filter(
      (e) => !['SCRIPT', 'STYLE'].includes(e.tagName) && (!e.closest('.xterm') || e.closest('.kobu-overlay')),
    );
    return {
      seen: [...new Set(ui.map((e) => e.classList[0]).filter(Boolean))].sort(),
      other: ui.map((e) => `${e.tagName}.${e.className}: ${getComputedStyle(e).fontFamily}`).filter((f) => !/: system-ui,/.test(f)),
    };
  });
}

test("the page's own UI uses the system UI font: strip, badge, notice, key strip, dialog and settings", async () => {
  const child = ['sh', '-c', 'echo ready; exec rz'];
  const kobu = await new Kobu(['-t', 'enableZmodem=true', '-t', 'keyStrip=true', ...child]).ready();
  try {
    await onPage(`${kobu.url}/`, 'ui-fonts', async ({ page }) => {
      await page.waitForSelector('.modal header');
      await waitFor(() => badgeShown(page), { what: 'the read-only badge' });
      let fonts = await uiFonts(page);
      for (const name of ['kobu-badge', 'kobu-keys', 'kobu-overlay', 'modal', 'file-cta']) assert.ok(fonts.seen.includes(name), `${name} in ${fonts.seen}`);
      assert.deepEqual(fonts.other, []);
      // Escape closes the dialog; then the settings panel, and a stopped
      // server brings the strip
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
      await page.click('.kobu-gear');
      await page.waitForSelector('.kobu-settings');
      await kobu.stop();
      await page.waitForSelector('.kobu-banner.shown button');
      fonts = await uiFonts(page);
      for (const name of ['kobu-banner', 'kobu-gear', 'kobu-settings']) assert.ok(fonts.seen.includes(name), `${name} in ${fonts.seen}`);
      assert.deepEqual(fonts.other, []);
    });
  } finally {
    await kobu.stop();
  }
});

// The strip above the terminal takes its own room: the terminal gets
// shorter rather than covered, and its first line stays in view.
test('the ending strip sits above the terminal, which refits below it', async () => {
  await onPage(`${writable.url}/`, 'strip', async ({ page }) => {
    await waitScreen(page, PROMPT);
    const rows = await page.evaluate(() => window.term.rows);
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.kobu-banner.shown');
    await waitFor(() => page.evaluate((before) => window.term.rows < before, rows), { what: 'the terminal to refit' });
    const { strip, term } = await page.evaluate(() => ({
      strip: document.querySelector('.kobu-banner').getBoundingClientRect().toJSON(),
      term: window.term.element.getBoundingClientRect().toJSON(),
    }));
    assert.ok(strip.bottom <= term.top, `${JSON.stringify(strip)} ${JSON.stringify(term)}`);
    assert.match(await screenText(page), /^kobu\$ exit$/m);
  });
});

// What the settings panel shows, by setting, and whether each can change,
// once its form (a chunk of its own) is in.
async function panelValues(page) {
  await page.waitForSelector('.kobu-settings');
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.kobu-settings [name]')].map((c) => [c.name, [c.type === 'checkbox' ? c.checked : c.value, c.disabled]]),
    ),
  );
}

function looks(page) {
  return page.evaluate(() => ({
    fontSize: window.term.options.fontSize,
    fontFamily: window.term.options.fontFamily,
    background: window.term.options.theme.background,
    cursorStyle: window.term.options.cursorStyle,
    page: getComputedStyle(document.documentElement).getPropertyValue('--kobu-bg').trim(),
    keyStrip: !!document.querySelector('.kobu-keys'),
  }));
}

describe('settings', { concurrency: 2 }, () => {
  test('chosen from the keyboard, applied at once, kept across a reload', async () => {
    await onPage(`${writable.url}/`, 'settings', async ({ page, record }) => {
      await waitScreen(page, PROMPT);
      await page.keyboard.press('Control+Shift+S');
      await page.waitForSelector('.kobu-settings');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'fontSize');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('17');
      await page.selectOption('.kobu-settings [name=fontFamily]', { label: 'DejaVu Sans Mono' });
      await page.selectOption('.kobu-settings [name=theme]', { label: 'Solarized light' });
      await page.selectOption('.kobu-settings [name=rendererType]', { label: 'compatible' });
      await page.selectOption('.kobu-settings [name=cursorStyle]', 'bar');
      await page.check('.kobu-settings [name=keyStrip]');
      const face = '"DejaVu Sans Mono",monospace';
      const chosen = { fontSize: 17, fontFamily: face, background: '#fdf6e3', cursorStyle: 'bar', page: '#fdf6e3', keyStrip: true };
      assert.deepEqual(await looks(page), chosen);
      await waitConsole(record, /^\[kobu\] canvas renderer loaded$/);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.kobu-settings', { state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement.className), 'xterm-helper-textarea');

      const sent = record.sent.length;
      await page.reload();
      await waitScreen(page, PROMPT);
      await waitConsole(record, /^\[kobu\] canvas renderer loaded$/);
      assert.deepEqual(await looks(page), chosen);
      // the stored size and renderer were in before the first size was sent
      const init = JSON.parse(record.sent[sent].toString('utf8'));
      assert.deepEqual(await page.evaluate(() => [window.term.cols, window.term.rows]), [init.columns, init.rows]);
      await page.click('.kobu-gear');
      assert.deepEqual(await panelValues(page), {
        fontSize: ['17', false],
        fontFamily: ['"DejaVu Sans Mono",monospace', false],
        theme: ['solarized-light', false],
        rendererType: ['canvas', false],
        cursorStyle: ['bar', false],
        keyStrip: [true, false],
        screenReaderMode: [false, false],
      });
      // the panel links the notices, which the server answers
      const licenses = await page.evaluate(async () => {
        const link = document.querySelector('.kobu-settings a');
        const res = await fetch(link.href);
        return { text: link.textContent, href: link.href, status: res.status, body: (await res.text()).slice(0, 16) };
      });
      assert.deepEqual(licenses, { text: 'Licenses', href: `${writable.url}/licenses.txt`, status: 200, body: 'Licenses of kobu' });
    });
  });

  test('an option the server sets with -t wins over the stored one and is locked', async () => {
    const kobu = await new Kobu(['-W', '-t', 'fontSize=20', '-t', 'cursorStyle=underline', ...SHELL], { env }).ready();
    try {
      await onPage(`${kobu.url}/`, 'settings-locked', async ({ page }) => {
        await waitScreen(page, PROMPT);
        await page.evaluate(() => localStorage.setItem('kobu-settings', JSON.stringify({ fontSize: 11, cursorStyle: 'block', theme: 'light' })));
        await page.reload();
        await waitScreen(page, PROMPT);
        await waitFor(async () => (await looks(page)).fontSize === 20, { what: "the server's font size" });
        assert.deepEqual(await looks(page), {
          fontSize: 20,
          fontFamily: 'Consolas,Liberation Mono,Menlo,Courier,monospace',
          background: '#f7f7f5',
          cursorStyle: 'underline',
          page: '#f7f7f5',
          keyStrip: false,
        });
        await page.click('.kobu-gear');
        const shown = await panelValues(page);
        assert.deepEqual([shown.fontSize, shown.cursorStyle, shown.theme], [['20', true], ['underline', true], ['light', false]]);
        assert.match(await page.textContent('.kobu-settings .locked'), /set by the server/);
      });
    } finally {
      await kobu.stop();
    }
  });
});

// The page's controls that overlap the terminal's drawn screen.
function covered(page) {
  return page.evaluate(() => {
    const screen = document.querySelector('.xterm-screen').getBoundingClientRect();
    return [...document.querySelectorAll('.kobu-toolbar > *')]
      .filter((e) => e.offsetParent)
      .filter((e) => {
        const r = e.getBoundingClientRect();
        return r.left < screen.right && r.right > screen.left && r.top < screen.bottom && r.bottom > screen.top;
      })
      .map((e) => e.className);
  });
}

test("the page's controls sit beside the terminal's text, not over it", async () => {
  const kobu = await new Kobu(SHELL, { env }).ready();
  try {
    await onPage(`${kobu.url}/`, 'controls', async ({ page }) => {
      await waitScreen(page, PROMPT);
      await waitFor(() => badgeShown(page), { what: 'the read-only badge' });
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.kobu-toolbar > *')].filter((e) => e.offsetParent).map((e) => e.className)), ['kobu-badge shown', 'kobu-gear']);
      assert.deepEqual(await covered(page), []);
    });
  } finally {
    await kobu.stop();
  }
});

describe('the key strip', { concurrency: 2 }, () => {
  test('shows on a touch screen, and its Esc and sticky Ctrl reach the command', async () => {
    const child = ['sh', '-c', 'stty raw -echo; echo ready; head -c 2 | od -An -tx1; exec sleep 600'];
    const kobu = await new Kobu(['-W', ...child]).ready();
    try {
      const context = await browser.newContext({ viewport: { width: 390, height: 700 }, isMobile: true, hasTouch: true });
      try {
        const page = await context.newPage();
        await page.goto(`${kobu.url}/`);
        await withScreenshotOnFailure(page, 'key-strip', async () => {
          await waitScreen(page, /ready/);
          await page.tap('.kobu-keys button:text-is("Esc")');
          await page.tap('.kobu-keys button:text-is("Ctrl")');
          assert.equal(await page.evaluate(() => document.querySelector('.kobu-keys .on')?.textContent), 'Ctrl');
          await page.keyboard.type('c');
          await waitScreen(page, /1b 03/);
          // every key and control a finger hits is at least 44 px each way
          const small = await page.evaluate(() =>
            [...document.querySelectorAll('.kobu-keys button, .kobu-toolbar button')]
              .filter((b) => b.offsetParent)
              .map((b) => [b.textContent, b.getBoundingClientRect()])
              .filter(([, r]) => r.width < 44 || r.height < 44)
              .map(([text, r]) => `${text} ${r.width}x${r.height}`),
          );
          assert.deepEqual(small, []);
          assert.deepEqual(await covered(page), []);
        });
      } finally {
        await context.close();
      }
    } finally {
      await kobu.stop();
    }
  });

  test('is off on a desktop unless keyStrip=true', async () => {
    for (const [query, shown] of [['', false], ['?keyStrip=true', true]]) {
      await onPage(`${writable.url}/${query}`, `strip${query}`, async ({ page }) => {
        await waitScreen(page, PROMPT);
        assert.equal(await page.evaluate(() => !!document.querySelector('.kobu-keys')), shown, query);
      });
    }
  });
});
