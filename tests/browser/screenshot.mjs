// Takes the README's picture: the page in headless Chromium with a shell
// that has listed a small project in colour.
// Usage: KOBU_BIN=build/kobu node tests/browser/screenshot.mjs docs/screenshot.png [docs/screenshot-mobile.png]
// The second picture is the page on a phone, with its key strip.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Kobu, tempDir } from '../lib/kobu.mjs';
import { launchBrowser, screenText, waitFor, waitScreen } from './lib.mjs';

const output = resolve(process.argv[2] || 'docs/screenshot.png');
const mobileOutput = resolve(process.argv[3] || 'docs/screenshot-mobile.png');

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
const kobu = new Kobu(['-W', '-w', project, 'bash', '--norc', '--noprofile'], {
  env: { PS1, HOME: dir, TZ: 'UTC', LS_COLORS },
});
const browser = await launchBrowser();
try {
  await kobu.ready();
  for (const [file, options] of [
    [output, { viewport: { width: 900, height: 300 } }],
    [mobileOutput, { viewport: { width: 390, height: 640 }, isMobile: true, hasTouch: true }],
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
  // two animation frames: the renderer has drawn what the last output changed
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: file });
  console.log(`wrote ${file}`);
  await page.close();
  }
} finally {
  await browser.close();
  await kobu.stop();
  rmSync(dir, { recursive: true, force: true });
}
