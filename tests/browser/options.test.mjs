// Client options in Chromium, each given once with --client-option and
// once in the page's query string: renderers, font size, theme, fixed title,
// reconnection, Unicode version, the leave-site question and the resize
// overlay, and emulator options the page does not know itself.
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import { after, before, describe, test } from 'node:test';
import { Kobu } from '../lib/kobu.mjs';
import { enter, launchBrowser, openPage, resizes, waitConsole, waitFor, waitOverlay, waitScreen, within } from './lib.mjs';

const SHELL = ['bash', '--norc', '--noprofile'];
const PROMPT = /^kobu\$ $/m;
const env = { PS1: 'kobu$ ' };
const SERVER_TITLE = `${SHELL.join(' ')} (${hostname()})`;

function termValue(page, fn) {
  return page.evaluate(fn);
}

// Which renderer draws: the WebGL add-on's canvas, the canvas add-on's
// layers, or the emulator's own DOM rows.
function renderer(page) {
  return page.evaluate(() => {
    const screen = window.term.element.querySelector('.xterm-screen');
    if (screen.querySelector('.xterm-rows')) return 'dom';
    if (screen.querySelector('canvas.xterm-text-layer')) return 'canvas';
    const gl = [...screen.querySelectorAll('canvas')].some((c) => !c.className && c.getContext('webgl2'));
    return gl ? 'webgl' : 'none';
  });
}

const size = (page) => page.evaluate(() => ({ columns: window.term.cols, rows: window.term.rows }));

const CASES = [
  {
    name: 'rendererType=canvas loads the canvas add-on',
    server: ['rendererType=canvas'],
    query: 'rendererType=canvas',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] canvas renderer loaded$/);
      assert.equal(await renderer(page), 'canvas');
    },
  },
  {
    name: 'rendererType=dom loads no renderer add-on',
    server: ['rendererType=dom'],
    query: 'rendererType=dom',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] dom renderer loaded$/);
      assert.equal(await renderer(page), 'dom');
      assert.ok(!record.console.some((l) => /WebGL renderer loaded|canvas renderer loaded/.test(l)));
    },
  },
  {
    name: 'rendererType=webgl loads the WebGL add-on',
    server: ['rendererType=webgl'],
    query: 'rendererType=webgl',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] WebGL renderer loaded$/);
      assert.equal(await renderer(page), 'webgl');
    },
  },
  {
    name: 'fontSize=20 logs, resizes the emulator and tells the server',
    server: ['fontSize=20'],
    query: 'fontSize=20',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] option: fontSize=20$/);
      assert.equal(await termValue(page, () => window.term.options.fontSize), 20);
      const init = JSON.parse(record.sent[0].toString('utf8'));
      const now = await size(page);
      assert.ok(now.columns < init.columns && now.rows < init.rows, `${JSON.stringify(now)} vs ${JSON.stringify(init)}`);
      await waitFor(() => resizes(record).length > 0, { what: 'RESIZE_TERMINAL' });
      assert.deepEqual(resizes(record).at(-1), now);
    },
  },
  {
    name: 'a theme with only a foreground keeps the other colours',
    server: ['theme={"foreground":"#ff0000"}'],
    query: `theme=${encodeURIComponent('{"foreground":"#ff0000"}')}`,
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] option: theme=\{"foreground":"#ff0000"\}$/);
      const theme = await termValue(page, () => window.term.options.theme);
      assert.equal(theme.foreground, '#ff0000');
      assert.equal(theme.background, '#2b2b2b');
      assert.equal(theme.brightWhite, '#f1f1f0');
      assert.equal(theme.cursor, '#adadad');
    },
  },
  {
    name: 'an empty titleFixed is skipped and later options still apply',
    server: ['titleFixed=', 'cursorStyle=bar'],
    query: 'titleFixed=&cursorStyle=bar',
    async check({ page, record }) {
      await waitFor(async () => (await termValue(page, () => window.term.options.cursorStyle)) === 'bar', { what: 'cursorStyle' });
      assert.equal(await page.title(), SERVER_TITLE);
      assert.ok(!record.console.some((l) => l.includes('setting fixed title')));
    },
  },
  {
    name: 'a fixed title survives title changes',
    server: ['titleFixed=Fixed'],
    query: 'titleFixed=Fixed',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] setting fixed title: Fixed$/);
      assert.equal(await page.title(), 'Fixed');
      await enter(page, "printf '\\033]0;other\\007'; echo title-sent");
      await waitScreen(page, /^title-sent$/m);
      assert.equal(await page.title(), 'Fixed');
    },
  },
  {
    name: 'disableReconnect leaves a closed session closed',
    server: ['disableReconnect=true'],
    query: 'disableReconnect=1',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] Reconnect disabled$/);
      // (a lost connection, the one ending that reconnects by itself, is in
      // the endings table)
      await enter(page, 'exit 3');
      await waitFor(() => page.evaluate(() => document.querySelector('.kobu-banner.shown span')?.textContent.endsWith('Press \u23ce to reconnect.')), { what: 'the ending' });
      assert.equal(record.sockets.length, 1);
    },
  },
  {
    name: 'disableReconnect=0 in the query is a string and disables it as well',
    query: 'disableReconnect=0',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] maybe unknown option: disableReconnect=0, treating as string$/);
      await waitConsole(record, /^\[kobu\] Reconnect disabled$/);
      await enter(page, 'exit 3');
      await waitFor(() => page.evaluate(() => document.querySelector('.kobu-banner.shown span')?.textContent.endsWith('Press \u23ce to reconnect.')), { what: 'the ending' });
      assert.equal(record.sockets.length, 1);
    },
  },
  {
    name: 'unicodeVersion=6 keeps the built-in Unicode 6 widths',
    server: ['unicodeVersion=6'],
    query: 'unicodeVersion=6',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] setting Unicode version: 6$/);
      assert.equal(await termValue(page, () => window.term.unicode.activeVersion), '6');
    },
  },
  {
    name: 'by default Unicode 11 widths are active',
    server: [],
    query: '',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] setting Unicode version: 11$/);
      assert.equal(await termValue(page, () => window.term.unicode.activeVersion), '11');
      // U+1F600 is two cells wide under Unicode 11
      await enter(page, "printf '\\360\\237\\230\\200|\\n'");
      await waitFor(async () => (await page.evaluate(() => {
        const buffer = window.term.buffer.active;
        for (let i = 0; i < buffer.length; i++) {
          const line = buffer.getLine(i);
          if (line.translateToString(true) === '\u{1F600}|') return line.getCell(2).getChars();
        }
        return null;
      })) === '|', { what: 'a wide emoji' });
    },
  },
  {
    name: 'disableLeaveAlert lets the tab close without a question',
    server: ['disableLeaveAlert=true'],
    query: 'disableLeaveAlert=true',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] Leave site alert disabled$/);
      await page.mouse.click(200, 200);
      const dialogs = [];
      page.on('dialog', (d) => {
        dialogs.push(d.type());
        d.accept();
      });
      const gone = new Promise((resolve) => page.once('close', resolve));
      await page.close({ runBeforeUnload: true });
      await within(gone, 30000, () => `the page to close; dialogs: ${JSON.stringify(dialogs)}`);
      assert.deepEqual(dialogs, []);
    },
  },
  {
    name: 'disableResizeOverlay shows no size on resize',
    server: ['disableResizeOverlay=true'],
    query: 'disableResizeOverlay=true',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] Resize overlay disabled$/);
      const sent = resizes(record).length;
      await page.setViewportSize({ width: 640, height: 360 });
      await waitFor(() => resizes(record).length > sent, { what: 'RESIZE_TERMINAL' });
      const shown = await page.evaluate(() => window.__overlays);
      assert.deepEqual(shown.filter((t) => /^\d+x\d+$/.test(t)), []);
    },
  },
  {
    name: 'other keys are emulator options',
    server: ['cursorStyle=underline', 'scrollback=123', 'cursorBlink=true'],
    query: 'cursorStyle=underline&scrollback=123&cursorBlink=true',
    async check({ page, record }) {
      await waitConsole(record, /^\[kobu\] option: cursorBlink=true$/);
      assert.ok(record.console.includes('[kobu] option: cursorStyle="underline"'));
      assert.ok(record.console.includes('[kobu] option: scrollback=123'));
      const o = await termValue(page, () => ({ s: window.term.options.cursorStyle, n: window.term.options.scrollback, b: window.term.options.cursorBlink }));
      assert.deepEqual(o, { s: 'underline', n: 123, b: true });
    },
  },
];

let browser;
let shared;
before(async () => {
  browser = await launchBrowser();
  shared = new Kobu(['-W', ...SHELL], { env });
  await shared.ready();
});
after(async () => {
  await browser?.close();
  await shared?.stop();
});

async function runCase(kobu, query, check) {
  const { page, context, record } = await openPage(browser, `${kobu.url}/${query ? `?${query}` : ''}`);
  try {
    await waitScreen(page, PROMPT);
    await check({ page, record, kobu });
    assert.deepEqual(record.errors, []);
  } finally {
    await context.close();
  }
}

// Each case has its own browser context (and server, for --client-option),
// so a few run at once.
describe('client options', { concurrency: 3 }, () => {
  for (const c of CASES) {
    if (c.server) {
      test(`${c.name} (--client-option)`, async () => {
        const kobu = new Kobu(['-W', ...c.server.flatMap((o) => ['-t', o]), ...SHELL], { env });
        try {
          await kobu.ready();
          await runCase(kobu, '', c.check);
        } finally {
          await kobu.stop();
        }
      });
    }
    if (c.query !== undefined && c.query !== '') {
      test(`${c.name} (query)`, () => runCase(shared, c.query, c.check));
    }
  }
});

test('the query overrides the server, and keys are applied defaults first, then server, then query', async () => {
  const kobu = new Kobu(['-W', '-t', 'fontSize=20', '-t', 'cursorStyle=bar', ...SHELL], { env });
  try {
    await kobu.ready();
    await runCase(kobu, 'fontSize=16&scrollback=50', async ({ page, record }) => {
      await waitConsole(record, /^\[kobu\] option: scrollback=50$/);
      assert.equal(await termValue(page, () => window.term.options.fontSize), 16);
      // the renderer is chosen first but loads once the first output is drawn
      await waitConsole(record, /^\[kobu\] WebGL renderer loaded$/);
      const lines = record.console.filter((l) => l.startsWith('[kobu] ') && !l.includes('websocket'));
      const keys = lines.map((l) => (l.match(/option: (\w+)=/) || [])[1] ?? l);
      assert.deepEqual(keys, [
        '[kobu] setting Unicode version: 11',
        'fontSize',
        'cursorStyle',
        'scrollback',
        '[kobu] WebGL renderer loaded',
      ]);
    });
  } finally {
    await kobu.stop();
  }
});

// The page draws with the built-in renderer until the first output is on
// screen; a command that prints nothing still gets the configured one.
test('a command that prints nothing still gets the configured renderer', async () => {
  const silent = new Kobu(['-W', '-t', 'rendererType=canvas', 'cat'], { env });
  try {
    await silent.ready();
    const { page, context, record } = await openPage(browser, `${silent.url}/`);
    try {
      await waitConsole(record, /^\[kobu\] canvas renderer loaded$/);
      assert.equal(await renderer(page), 'canvas');
      assert.equal(await page.evaluate(() => window.term.buffer.active.getLine(0).translateToString(true)), '');
    } finally {
      await context.close();
    }
  } finally {
    await silent.stop();
  }
});

test('without WebGL the renderer falls back to canvas', async () => {
  const noGl = await launchBrowser(['--disable-3d-apis']);
  try {
    const { page, context, record } = await openPage(noGl, `${shared.url}/`);
    try {
      await waitConsole(record, /^\[kobu\] WebGL renderer could not be loaded, falling back to canvas renderer/);
      await waitConsole(record, /^\[kobu\] canvas renderer loaded$/);
      assert.equal(await renderer(page), 'canvas');
    } finally {
      await context.close();
    }
  } finally {
    await noGl.close();
  }
});

test('a bad value in the query is dropped alone: the server options and the rest still apply', async () => {
  const kobu = new Kobu(['-W', '-t', 'enableZmodem=true', '-t', 'rendererType=canvas', ...SHELL], { env });
  try {
    await kobu.ready();
    await runCase(kobu, 'theme=%7Bbroken&fontSize=17&cursorBlink=maybe', async ({ page, record }) => {
      await waitConsole(record, /^\[kobu\] canvas renderer loaded$/);
      assert.ok(record.console.includes('[kobu] Zmodem enabled'), record.console.join('\n'));
      assert.ok(record.console.includes('[kobu] option theme={broken is not a JSON object; ignored'));
      assert.ok(record.console.includes('[kobu] option cursorBlink=maybe is not true, false, 1 or 0; ignored'));
      assert.equal(await termValue(page, () => window.term.options.fontSize), 17);
      assert.equal(await termValue(page, () => window.term.options.theme.background), '#2b2b2b');
    });
  } finally {
    await kobu.stop();
  }
});
