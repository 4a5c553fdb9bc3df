// Processes as /proc shows them, for tests that check that children are gone.
import { readFileSync, readdirSync } from 'node:fs';

// Processes of group pgid that are alive (a zombie has ended, even when an
// init that does not reap keeps it listed), as "pid:state".
export function liveInGroup(pgid) {
  const live = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // gone while we looked
    }
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(pgrp) === pgid && state !== 'Z' && state !== 'X') live.push(`${entry}:${state}`);
  }
  return live;
}

// The state letter of pid, or null when the pid is not in /proc at all.
export function procState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2];
  } catch {
    return null;
  }
}
