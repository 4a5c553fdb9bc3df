// How the page is compressed for embedding, and the most it may weigh so
// compressed; the embedder enforces the limit and the size report shows it.
import { gzipSync } from 'node:zlib';

// Every byte of the page (script, styles, icon) counts against this.
export const PAGE_BUDGET = 194049;

// One member, best compression; the header carries no name and no time, so
// the same page always gives the same bytes.
export const gzipPage = (html) => gzipSync(html, { level: 9, memLevel: 9 });
