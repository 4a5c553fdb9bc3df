// Takes the README's pictures: the page in headless Chromium with a shell
// that has listed a small project in colour, on a desktop and on a phone
// (with its key strip), with the settings panel open, after the command has
// ended, and a read-only session.
// Usage: KOBU_BIN=build/kobu node tests/browser/screenshot.mjs [directory]   (default docs)
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { launchBrowser, screenText, waitFor, waitScreen } from './lib.mjs';

const out = (name) => resolve(process.argv[2] || 'docs', name);

// A small project to list.
const dir = tempDir('kobu-shot-');
const project = join(dir, 'project');
for (const d of ['src', 'docs', 'tests', 'build']) mkdirSync(join(project, d), { recursive: true });
for (const f of ['README.md', 'CMakeLists.txt', 'notes.txt']) writeFileSync(join(project, f), `${f}\n`);
writeFileSync(join(project, 'run.sh'), '#!/bin/sh\necho run\n');
chmodSync(join(project, 'run.sh'), 0o755);
writeFileSync(join(project, 'release.tar.gz'), Buffer.alloc(2048));
writeFileSync(join(project, 'logo.png'), Buffer.alloc(512));
symlinkSync('README.md', join(project, 'LATEST'));

const PS1 = '\\[\\e[1;32m\\]kobu@demo\\[\\e[0m\\]:\\[\\e[1;34m\\]\\w\\[\\e[0m\\]\\$ ';
// the distribution's default colours for file types
const LS_COLORS = execFileSync('dircolors', ['-b'], { encoding: 'utf8' }).match(/LS_COLORS='([^']*)'/)[1];
const env = { PS1, HOME: dir, TZ: 'UTC', LS_COLORS };
const kobu = new Kobu(['-W', '-w', project, 'bash', '--norc', '--noprofile'], { env });
const readOnly = new Kobu(['-w', project, 'bash', '--norc', '--noprofile'], { env });
const browser = await launchBrowser();
const desktop = { viewport: { width: 900, height: 300 } };

// the last drawn frame has what the last output changed
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
async function shoot(page, name) {
  await settled(page);
  await page.screenshot({ path: out(name) });
  console.log(`wrote ${out(name)}`);
}

try {
  await kobu.ready();
  await readOnly.ready();
  for (const [name, options, then] of [
    ['screenshot.png', desktop],
    ['screenshot-mobile.png', { viewport: { width: 390, height: 640 }, isMobile: true, hasTouch: true }],
    ['screenshot-settings.png', desktop, async (page) => {
      await page.click('.kobu-gear');
      await page.waitForSelector('.kobu-settings');
    }],
    ['screenshot-ending.png', desktop, async (page) => {
      await page.keyboard.type('exit 3');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.kobu-banner.shown');
    }],
  ]) {
  const page = await browser.newPage(options);
  await page.goto(`${kobu.url}/`);
  const prompts = async () => (await screenText(page)).split('\n').filter((l) => /^kobu@demo:~\/project# /.test(l)).length;
  await waitScreen(page, /demo:~\/project# $/m);
  for (const command of ['ls -l --color=auto', 'ls --color=auto', 'echo "served by kobu on $(uname -s)"']) {
    const before = await prompts();
    await page.keyboard.type(command);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await prompts()) > before, { what: `prompt after ${command}` });
  }
  if (then) await then(page);
  await shoot(page, name);
  await page.close();
  }
  // a viewer of a shared shell: the badge, and the notice a key press brings
  const page = await browser.newPage(desktop);
  await page.goto(`${readOnly.url}/`);
  await waitScreen(page, /demo:~\/project# $/m);
  await page.waitForSelector('.kobu-badge.shown');
  await page.keyboard.press('x');
  await page.waitForSelector('.kobu-overlay');
  await shoot(page, 'screenshot-read-only.png');
} finally {
  await browser.close();
  await kobu.stop();
  await readOnly.stop();
  rmSync(dir, { recursive: true, force: true });
}
