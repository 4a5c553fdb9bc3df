// How a session ends, as the user sees it: the words in the banner, whether
// the output stays on screen, whether the page reconnects by itself, and how
// many commands the server started in ten seconds (with --once and
// --max-clients, the one that another tab holds).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Kobu } from '../lib/kobu.mjs';
import { banner, bannersSeen, watchBanners, withScreenshotOnFailure } from './artefacts.mjs';
import { launchBrowser, openPage, relay, screenText, waitFor, waitScreen } from './lib.mjs';

const WINDOW = 10000;
const LIVE = ['sh', '-c', 'echo out-kept; exec sleep 600'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CASES = [
  { name: 'exit 0', args: ['sh', '-c', 'echo out-kept; exit 0'], words: 'The command exited with status 0.', kept: true, auto: false, started: 1 },
  { name: 'exit 3', args: ['sh', '-c', 'echo out-kept; exit 3'], words: 'The command exited with status 3.', kept: true, auto: false, started: 1 },
  {
    name: 'missing command',
    args: ['kobu-no-such-command'],
    words: 'Could not start `kobu-no-such-command`: No such file or directory.',
    screen: /No such file or directory/,
    auto: false,
    started: 1,
  },
  {
    name: 'server stopped',
    args: LIVE,
    ready: /out-kept/,
    act: ({ kobu }) => kobu.stop(),
    words: 'The server is shutting down. A new session opens when it answers again; trying in 1 s\u2026',
    kept: true,
    auto: true,
    started: 1,
  },
  {
    name: '--once used',
    args: ['-o', ...LIVE],
    first: true,
    words: 'The server refused the session: it serves only one client.',
    auto: false,
    started: 1,
  },
  {
    name: '--max-clients full',
    args: ['-m', '1', ...LIVE],
    first: true,
    words: 'The server refused the session: it is full.',
    auto: false,
    started: 1,
  },
  {
    name: 'a new tab during a drain',
    args: ['--drain-timeout', '60', ...LIVE],
    first: true,
    beforeOpen: async ({ kobu }) => {
      kobu.proc.kill('SIGTERM');
      await kobu.waitLog(/draining: 1 session\(s\) open/);
    },
    words: 'The server refused the session: it is shutting down.',
    auto: false,
    started: 1,
  },
  {
    name: 'wrong credential',
    args: ['-c', 'user:pass', ...LIVE],
    credentials: true,
    wrongToken: true,
    words: 'Authentication failed.',
    auto: false,
    started: 0,
  },
  {
    name: 'idle timeout',
    args: ['--idle-timeout', '2', ...LIVE],
    ready: /out-kept/,
    words: 'The server closed the session: idle timeout.',
    kept: true,
    auto: false,
    started: 1,
  },
  {
    name: 'session time limit',
    args: ['--max-session', '2', ...LIVE],
    ready: /out-kept/,
    words: 'The server closed the session: session time limit reached.',
    kept: true,
    auto: false,
    started: 1,
  },
  {
    name: 'server stopped after a drain',
    args: ['--drain-timeout', '1', ...LIVE],
    ready: /out-kept/,
    act: ({ kobu }) => kobu.proc.kill('SIGTERM'),
    words: 'The server is shutting down. A new session opens when it answers again; trying in 1 s\u2026',
    kept: true,
    auto: true,
    started: 1,
  },
  {
    name: 'network cut',
    args: LIVE,
    viaRelay: true,
    ready: /out-kept/,
    act: ({ net }) => net.cut(),
    words: 'The connection was lost.',
    auto: true,
    started: 2,
  },
  {
    name: 'network cut with disableReconnect',
    args: LIVE,
    query: '?disableReconnect=true',
    viaRelay: true,
    ready: /out-kept/,
    act: ({ net }) => net.cut(),
    words: 'The connection was lost. Press \u23ce to reconnect.',
    auto: false,
    started: 1,
  },
];

describe('endings', { concurrency: 4 }, () => {
  for (const c of CASES) {
    test(c.name, async () => {
      const kobu = new Kobu(c.args);
      const contexts = [];
      let net;
      try {
        await kobu.ready();
        const httpCredentials = c.credentials ? { username: 'user', password: 'pass' } : undefined;
        if (c.first) {
          const first = await openPage(browser, `${kobu.url}/`);
          contexts.push(first.context);
          await waitScreen(first.page, /out-kept/);
        }
        if (c.beforeOpen) await c.beforeOpen({ kobu });
        if (c.viaRelay) net = await relay(kobu.port);
        const url = `${c.viaRelay ? `http://127.0.0.1:${net.port}` : kobu.url}/${c.query ?? ''}`;
        const context = await browser.newContext({ viewport: { width: 1000, height: 600 }, httpCredentials });
        contexts.push(context);
        await context.addInitScript(watchBanners);
        const page = await context.newPage();
        const sockets = [];
        page.on('websocket', (ws) => sockets.push(ws.url()));
        if (c.wrongToken) await page.route('**/token', (route) => route.fulfill({ contentType: 'application/json', body: '{"token":"wrong"}' }));
        const opened = Date.now();
        await page.goto(url);
        await withScreenshotOnFailure(page, `endings-${c.name}`, async () => {
          if (c.ready) await waitScreen(page, c.ready);
          if (c.act) await c.act({ kobu, net });
          let seen = [];
          await waitFor(async () => (seen = await bannersSeen(page)).some((text) => text.includes(c.words)), {
            timeout: WINDOW * 2,
            what: () => `the words "${c.words}" (banners so far: ${JSON.stringify(seen)})`,
          });
          if (c.kept) assert.match(await screenText(page), /^out-kept$/m, 'output stays on screen');
          if (c.screen) assert.equal((await screenText(page)).split(c.screen).length, 2, 'the reason is shown once');
          // what the page does by itself over ten seconds from its start
          if (c.auto) {
            await waitFor(() => sockets.length > 1, { timeout: WINDOW * 2, what: 'an automatic reconnection' });
            await waitFor(() => kobu.count('started process') >= c.started, { timeout: WINDOW * 2, what: 'the session of the reconnection' });
          }
          await new Promise((r) => setTimeout(r, Math.max(0, opened + WINDOW - Date.now())));
          if (!c.auto) assert.equal(sockets.length, 1, `connections: ${sockets.join(' ')}`);
          assert.equal(kobu.count('started process'), c.started, kobu.log);
        });
      } finally {
        for (const ctx of contexts) await ctx.close();
        await net?.close();
        await kobu.stop();
      }
    });
  }
});

test('after a server restart on the same port the page opens a new session by itself', async () => {
  const first = await new Kobu(LIVE).ready();
  const port = first.port;
  let second;
  const { page, context } = await openPage(browser, `${first.url}/`);
  try {
    await withScreenshotOnFailure(page, 'endings-restart', async () => {
      await waitScreen(page, /out-kept/);
      await first.stop();
      let seen = '';
      await waitFor(async () => (seen = await banner(page)).startsWith('The server is shutting down. A new session opens when it answers again'), {
        what: () => `the shutdown banner (banner: "${seen}")`,
      });
      second = await new Kobu(['-p', String(port), ...LIVE]).ready();
      await waitFor(() => second.count('started process') === 1, { timeout: 60000, what: 'a session on the restarted server' });
      await waitScreen(page, /out-kept/);
      await waitFor(async () => (await banner(page)) === '', { what: 'the banner to go' });
    });
  } finally {
    await context.close();
    await first.stop();
    await second?.stop();
  }
});
