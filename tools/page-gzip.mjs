// How the page is compressed for embedding, and the most it may weigh so
// compressed; the embedder enforces the limit and the size report shows it.
import { gzipSync } from 'node:zlib';

// Every byte of the page (script, styles, icon) counts against this.
export const PAGE_BUDGET = 194049;
// Each part of the page that loads after the first prompt (a chunk) has a
// cap of its own: they cost no time before the prompt, but a chunk that
// grows past this is still a decision to take, not a drift.
export const CHUNK_BUDGET = 65536;

// One member at best compression; the header carries no name and no time,
// so the same page always gives the same bytes. zlib's memory level also
// sets how many symbols make one deflate block, and smaller blocks can fit
// the page's mix of script, tables and text better (the page of the time
// of writing was 781 bytes smaller at level 6 than at 9), so every level
// is tried and the smallest member kept.
export function gzipPage(html) {
  let best;
  for (let memLevel = 1; memLevel <= 9; memLevel++) {
    const gz = gzipSync(html, { level: 9, memLevel });
    if (!best || gz.length < best.length) best = gz;
  }
  return best;
}
