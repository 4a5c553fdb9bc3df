// Keeps a screenshot of the page when a check fails, so a failure in CI can
// be looked at: under $KOBU_ARTEFACTS, else the system's temporary directory.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const ARTEFACTS = process.env.KOBU_ARTEFACTS || join(tmpdir(), 'kobu-artefacts');

export async function withScreenshotOnFailure(page, name, fn) {
  try {
    return await fn();
  } catch (err) {
    try {
      mkdirSync(ARTEFACTS, { recursive: true });
      const path = join(ARTEFACTS, `${name.replace(/[^\w.-]+/g, '_')}.png`);
      await page.screenshot({ path });
      err.message += `\n(screenshot: ${path})`;
    } catch {
      // the page may be gone; the original failure matters
    }
    throw err;
  }
}

// The banner that says why a session ended ('' while none is shown).
export function banner(page) {
  return page.evaluate(() => document.querySelector('.kobu-banner.shown span')?.textContent ?? '');
}
