// Processes as /proc shows them, and children that are hard to end, for
// tests that check that children are gone.
import { readFileSync, readdirSync } from 'node:fs';

// Every process whose parent is pid, with its state and command line.
export function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(rest[1]) !== pid) continue;
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').replaceAll('\0', ' ');
      out.push({ pid: Number(entry), state: rest[0], cmdline });
    } catch {
      // it went away while we looked
    }
  }
  return out;
}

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

// Children in the states that make an ending hard. One server runs every
// case: the script comes in as a URL argument (query), and prints
// "ready:<its pid>;" once it is in the state under test (readyPid).
export const EVAL = ['-a', 'sh', '-c', 'eval "$1"', 'sh'];
export const query = (script) => `?arg=${encodeURIComponent(script)}`;
export const STUBBORN = {
  plain: 'echo "ready:$$;"; exec sleep 600',
  'ignores the hang-up': `trap '' HUP; echo "ready:$$;"; while :; do sleep 1; done`,
  'stopped itself': 'echo "ready:$$;"; kill -STOP $$; sleep 600',
  'background grandchild holding the terminal': `(trap '' HUP; exec sleep 600) & echo "ready:$$;"; wait`,
};
export async function readyPid(client) {
  return Number((await client.waitOutput(/ready:\d+;/)).match(/ready:(\d+);/)[1]);
}
