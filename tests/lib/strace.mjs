// Reads the summary table that `strace -c -o FILE` writes.
import { readFileSync } from 'node:fs';

// System call name -> calls, from the summary in file (the total row left out).
export function straceCounts(file) {
  const counts = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length >= 5 && /^\d+$/.test(f[3]) && f.at(-1) !== 'total') counts[f.at(-1)] = Number(f[3]);
  }
  return counts;
}
