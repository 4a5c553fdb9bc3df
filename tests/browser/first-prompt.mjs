// Measures the time from navigation to the first prompt drawn by the page in
// headless Chromium, against a local kobu running a shell.
// Usage: KOBU_BIN=build/kobu node tests/browser/first-prompt.mjs [runs] [query]
import { Kobu } from '../lib/kobu.mjs';
import { launchBrowser } from './lib.mjs';

const runs = Number(process.argv[2] || 10);
const query = process.argv[3] || '';

// In the page: note performance.now() (0 is the start of navigation) at
// the first render that shows the prompt.
function notePrompt() {
  let term;
  Object.defineProperty(window, 'term', {
    configurable: true,
    get: () => term,
    set(value) {
      term = value;
      const sub = value.onRender(() => {
        const line = value.buffer.active.getLine(value.buffer.active.cursorY)?.translateToString(true) ?? '';
        if (line.startsWith('kobu$')) {
          window.__promptAt = performance.now();
          sub.dispose();
        }
      });
    },
  });
}

const kobu = new Kobu(['bash', '--norc', '--noprofile'], { env: { PS1: 'kobu$ ' } });
const browser = await launchBrowser();
try {
  await kobu.ready();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
    await context.addInitScript(notePrompt);
    const page = await context.newPage();
    await page.goto(`${kobu.url}/${query}`);
    await page.waitForFunction(() => window.__promptAt !== undefined, null, { timeout: 20000 });
    times.push(await page.evaluate(() => window.__promptAt));
    await context.close();
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`first prompt after navigation${query ? ` (${query})` : ''}: median ${median.toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms (${runs} runs)`);
} finally {
  await browser.close();
  await kobu.stop();
}
