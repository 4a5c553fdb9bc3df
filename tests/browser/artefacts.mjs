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

// Runs in the page before its script: keeps every text the banner shows, so
// a banner that is soon replaced (a retry that succeeds) is still seen.
export function watchBanners() {
  window.__banners = [];
  new MutationObserver(() => {
    const text = document.querySelector('.kobu-banner.shown span')?.textContent;
    if (text && window.__banners.at(-1) !== text) window.__banners.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
}

export function bannersSeen(page) {
  return page.evaluate(() => window.__banners);
}
