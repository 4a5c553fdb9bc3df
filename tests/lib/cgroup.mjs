// Cgroups for the tests: a cgroup of the test's own under the runner's (in
// the unified tree and, on a host whose pids and memory controllers are
// bound to cgroup v1 hierarchies, in those too), a way to run kobu inside
// it, and its removal, killing what is left in it, so nothing else of the
// tree is touched. Needs root.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './kobu.mjs';

export const isRoot = process.getuid?.() === 0;

// Where a hierarchy is mounted whole: cgroup2 (controller null), or the v1
// hierarchy of controller; null when it is not.
export function mountOf(controller) {
  for (const mount of readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const f = mount.split(' ');
    const dash = f.indexOf('-');
    if (dash < 0 || f[3] !== '/') continue;
    if (!controller && f[dash + 1] === 'cgroup2') return f[4];
    if (controller && f[dash + 1] === 'cgroup' && f[dash + 3].split(',').includes(controller)) return f[4];
  }
  return null;
}

// The runner's own cgroup in a hierarchy as a directory, or null.
export function runnerCgroup(controller = null) {
  const line = readFileSync('/proc/self/cgroup', 'utf8').split('\n').find((l) => {
    const [, names] = l.split(':');
    return controller ? names?.split(',').includes(controller) : l.startsWith('0::');
  });
  const mount = mountOf(controller);
  if (!line || !mount) return null;
  return join(mount, line.slice(line.indexOf(':', line.indexOf(':') + 1) + 1));
}

// pids and memory bound to v1 hierarchies: kobu uses those (when the
// unified tree cannot have the controllers).
export const v1Host = Boolean(runnerCgroup('pids') && runnerCgroup('memory'));

let serial = 0;

// A cgroup of the test's own, in the unified tree and, on a v1 host, in
// the pids and memory hierarchies. dir is where the sessions' directory
// will be (v2: the unified one; v1: the pids one); remove() kills what is
// in them and below and removes them bottom-up.
export function makeCgroup(parent = runnerCgroup()) {
  const name = `kobu-test-${process.pid}-${++serial}`;
  const dirs = [];
  const cg = {
    name,
    dirs,
    v2dir: parent ? join(parent, name) : null,
    controllers: () => readFileSync(join(cg.v2dir, 'cgroup.controllers'), 'utf8').trim().split(/\s+/).filter(Boolean),
    async remove() {
      for (const dir of dirs) await removeTree(dir);
    },
  };
  try {
    if (parent) {
      mkdirSync(cg.v2dir);
      dirs.push(cg.v2dir);
    }
    if (v1Host) {
      for (const c of ['pids', 'memory']) {
        const dir = join(runnerCgroup(c), name);
        mkdirSync(dir);
        dirs.push(dir);
        cg[c] = dir;
      }
    }
  } catch (err) {
    for (const dir of dirs) rmdirSync(dir);
    throw err;
  }
  return cg;
}

async function removeTree(dir) {
  if (!existsSync(dir)) return;
  for (const e of readdirSync(dir, { withFileTypes: true })) if (e.isDirectory()) await removeTree(join(dir, e.name));
  await waitFor(() => {
    // v1 has no cgroup.kill: each member is killed, again on every turn.
    try {
      writeFileSync(join(dir, 'cgroup.kill'), '1');
    } catch {
      try {
        for (const pid of readFileSync(join(dir, 'cgroup.procs'), 'utf8').split('\n').filter(Boolean)) {
          try {
            process.kill(Number(pid), 'SIGKILL');
          } catch {
            // gone already
          }
        }
      } catch {
        // a gone cgroup
      }
    }
    try {
      rmdirSync(dir);
      return true;
    } catch (err) {
      if (err.code === 'ENOENT') return true;
      if (err.code === 'EBUSY') return false;
      throw err;
    }
  }, { timeout: 20000, what: `${dir} to be removed` });
}

// The server must end in order first; the cgroup goes even when it did not.
export async function stopThenRemove(k, cg) {
  try {
    await k.stopClean();
  } finally {
    await cg.remove();
  }
}

// Runs kobu inside the cgroups dirs: the shell moves itself there and
// becomes kobu.
export const inside = (dirs) => [
  '/bin/sh', '-c', 'for d in $0; do echo $$ > "$d/cgroup.procs" || exit 1; done; exec "$@"', dirs.join(' '),
];

// Whether the test can make a cgroup here at all, and which tree the
// limits would use: v2 where its controllers reach the test's cgroup, else
// the v1 hierarchies.
export function probe() {
  if (!isRoot) return { skip: 'needs root' };
  if (!runnerCgroup() && !v1Host) return { skip: 'no cgroup v2 tree and no v1 hierarchies of pids and memory' };
  try {
    const cg = makeCgroup();
    const controllers = cg.v2dir ? cg.controllers() : [];
    for (const dir of cg.dirs) rmdirSync(dir);
    const v2 = controllers.includes('pids') && controllers.includes('memory');
    return { skip: false, limits: v2 || v1Host, v1: !v2 && v1Host };
  } catch (err) {
    return { skip: `cannot make a cgroup here: ${err.message}` };
  }
}

