// Limits per session (--session-tasks-max, --session-memory-max) on the real
// binary and the machine's cgroup v2 tree. Every server runs in a cgroup the
// test makes under the runner's own and removes at the end, killing what is
// left in it, so nothing else of the tree is touched. Needs root; the limits
// themselves need the pids and memory controllers to reach that cgroup and
// are skipped where they do not (a machine whose controllers are bound to
// cgroup v1, or a runner whose cgroup does not hand them down).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { connect, startSession, INPUT } from '../lib/ws.mjs';

const isRoot = process.getuid?.() === 0;

// The runner's own cgroup as a directory, or null without a cgroup v2 tree.
function runnerCgroup() {
  const line = readFileSync('/proc/self/cgroup', 'utf8').split('\n').find((l) => l.startsWith('0::'));
  if (!line) return null;
  for (const mount of readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const f = mount.split(' ');
    const dash = f.indexOf('-');
    if (dash > 0 && f[dash + 1] === 'cgroup2' && f[3] === '/') return join(f[4], line.slice(3));
  }
  return null;
}

let serial = 0;

// A cgroup of the test's own; remove() kills what is in it and below and
// removes it bottom-up.
function makeCgroup(parent = runnerCgroup()) {
  const dir = join(parent, `kobu-test-${process.pid}-${++serial}`);
  mkdirSync(dir);
  return {
    dir,
    controllers: () => readFileSync(join(dir, 'cgroup.controllers'), 'utf8').trim().split(/\s+/).filter(Boolean),
    async remove() {
      await removeTree(dir);
    },
  };
}

async function removeTree(dir) {
  if (!existsSync(dir)) return;
  for (const e of readdirSync(dir, { withFileTypes: true })) if (e.isDirectory()) await removeTree(join(dir, e.name));
  try {
    writeFileSync(join(dir, 'cgroup.kill'), '1');
  } catch {
    // an empty or gone cgroup
  }
  await waitFor(() => {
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
async function stopThenRemove(k, cg) {
  try {
    await k.stopClean();
  } finally {
    await cg.remove();
  }
}

// Runs kobu inside dir: the shell moves itself there and becomes kobu.
const inside = (dir) => ['/bin/sh', '-c', 'echo $$ > "$0/cgroup.procs" && exec "$@"', dir];

// Whether the test can make a cgroup here at all, and whether the limits'
// controllers reach it.
function probe() {
  if (!isRoot) return { skip: 'needs root' };
  if (!runnerCgroup()) return { skip: 'no cgroup v2 tree' };
  try {
    const cg = makeCgroup();
    const controllers = cg.controllers();
    rmdirSync(cg.dir);
    const limits = controllers.includes('pids') && controllers.includes('memory');
    return { skip: false, limits };
  } catch (err) {
    return { skip: `cannot make a cgroup here: ${err.message}` };
  }
}

const here = probe();
const noLimits = here.skip || (!here.limits && 'the pids and memory controllers do not reach this cgroup');

const sessionDirs = (cg) =>
  existsSync(join(cg.dir, 'sessions')) ? readdirSync(join(cg.dir, 'sessions')).filter((n) => /^s\d+$/.test(n)) : [];

test('without a limit option no cgroup is touched', { skip: here.skip }, async (t) => {
  const cg = makeCgroup();
  const k = new Kobu(['-W', 'sh'], { prefix: inside(cg.dir) });
  t.after(() => stopThenRemove(k, cg));
  await k.ready();
  const client = await startSession(k);
  // kobu and its sessions stay where they were started.
  const name = cg.dir.split('/').pop();
  client.send(INPUT, 'echo "in=$(cut -d: -f3 /proc/self/cgroup | tail -n 1)"\r');
  const out = await client.waitOutput(/in=\/\S+\r\n/);
  assert.ok(out.includes(`/${name}\r\n`), out);
  assert.ok(readFileSync(`/proc/${k.pid}/cgroup`, 'utf8').endsWith(`/${name}\n`));
  assert.deepEqual(readdirSync(cg.dir, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name), []);
  await client.close();
});

// Whatever the reason, start-up ends with one line naming the path and why,
// status 1, and nothing listens: sessions never run without their limits.
test('a cgroup tree that cannot be set up ends start-up with one line and status 1', { skip: here.skip }, async (t) => {
  const cg = makeCgroup();
  t.after(() => cg.remove());
  // A cgroup whose parent hands no controller down: the child has none.
  const inner = join(cg.dir, 'inner');
  mkdirSync(inner);
  const nobody = execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }).trim();
  const cases = [
    { what: 'no memory controller', prefix: inside(inner), args: ['--session-memory-max', '128M'],
      line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${inner}: the memory controller is not available`) },
    { what: 'no pids controller', prefix: inside(inner), args: ['--session-tasks-max', '64'],
      line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${inner}: the pids controller is not available`) },
    // kobu started as a user that may not write the tree (no delegation):
    // refused for the missing controller or for the permission, never run.
    { what: 'not delegated', prefix: [...inside(cg.dir), 'setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'],
      args: ['--session-tasks-max', '64'],
      line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${cg.dir}[^:]*: `) },
  ];
  for (const c of cases) {
    const r = await runKobu(['-p', '0', ...c.args, 'sh'], { prefix: c.prefix });
    assert.equal(r.code, 1, `${c.what}: ${r.stderr}`);
    const lines = r.stderr.split('\n').filter((l) => l.startsWith('kobu: '));
    assert.equal(lines.length, 1, `${c.what}: ${r.stderr}`);
    assert.match(lines[0], c.line, c.what);
    assert.doesNotMatch(r.stderr, /Listening on port/, c.what);
  }
  assert.deepEqual(readdirSync(inner, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name), []);
});

// A bounded fork bomb: 500 tries, each child sleeping until the session
// ends. It takes the shell's place, so that it and its children are the
// session's process group, which the session's end takes with it.
const FORK_BOMB =
  `exec perl -e '$ok = $failed = 0; for (1..500) { my $p = fork; if (!defined $p) { $failed++; next } ` +
  `if (!$p) { sleep 120; exit 0 } $ok++ } print "forked=$ok failed=$failed\\n"; sleep 120'\r`;
// 1 GiB held at once; the command itself is the one the OOM killer takes.
const MEMORY_HOG = `exec perl -e '$x = "x" x (1 << 30); print "survived\\n"; sleep 5'\r`;

test('a fork bomb and a memory hog cost their own session only', { skip: noLimits }, async (t) => {
  const cg = makeCgroup();
  const audit = join(tempDir(), 'audit.log');
  const k = new Kobu(['-W', '--session-tasks-max', '64', '--session-memory-max', '128M', '--audit-log', audit, 'sh'],
    { prefix: inside(cg.dir) });
  t.after(() => stopThenRemove(k, cg));
  await k.ready();
  assert.match(readFileSync(`/proc/${k.pid}/cgroup`, 'utf8'), /\/server\n/);

  const bomb = await startSession(k);
  bomb.send(INPUT, 'cut -d: -f3 /proc/self/cgroup | tail -n 1; echo ready\r');
  const where = (await bomb.waitOutput(/\/sessions\/(s\d+)\r\n[\s\S]*ready/)).match(/\/sessions\/(s\d+)\r\n/)[1];
  const limits = join(cg.dir, 'sessions', where);
  assert.equal(readFileSync(join(limits, 'pids.max'), 'utf8'), '64\n');
  assert.equal(readFileSync(join(limits, 'memory.max'), 'utf8'), `${128 * 1024 * 1024}\n`);
  if (existsSync(join(limits, 'memory.swap.max'))) assert.equal(readFileSync(join(limits, 'memory.swap.max'), 'utf8'), '0\n');
  bomb.send(INPUT, FORK_BOMB);
  const out = await bomb.waitOutput(/forked=(\d+) failed=(\d+)/, { timeout: 60000 });
  const [, ok, failed] = out.match(/forked=(\d+) failed=(\d+)/).map(Number);
  assert.ok(ok < 64 && failed > 400, `forked ${ok}, failed ${failed}`);

  // Another session and the server go on while the bomb's children live.
  const other = await startSession(k);
  other.send(INPUT, 'echo "other=$((6 * 7))"\r');
  await other.waitOutput('other=42');

  // The page hears why its command ended.
  const hog = await connect(k);
  const words = new Promise((resolve) => {
    hog.ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    hog.ws.on('error', () => {});
  });
  hog.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, page: true })), { binary: true });
  await waitFor(() => hog.messages.length >= 2, { what: 'the initial messages' });
  hog.send(INPUT, MEMORY_HOG);
  assert.deepEqual(await words, { code: 4000, reason: "signal 9: out of memory (the session's limit is 128 MiB)" });
  assert.doesNotMatch(hog.output(), /survived/);
  await k.waitLog(/process exited with code 137, out of memory \(the session's limit is 128 MiB\), pid: \d+\n/);

  other.send(INPUT, 'echo "still=$((6 * 7))"\r');
  await other.waitOutput('still=42');
  await bomb.close();
  await other.close();
  // Each session's cgroup goes with its processes.
  await waitFor(() => sessionDirs(cg).length === 0, { what: () => `the sessions' cgroups to go: ${sessionDirs(cg)}` });
  await k.stopClean();
  assert.equal(existsSync(join(cg.dir, 'sessions')), true);
  const ends = readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.event === 'session_end');
  assert.deepEqual(ends.filter((e) => e.detail === 'out of memory').map((e) => e.exit_signal), [9]);
});

// Dropped to -u's user, kobu still makes each session's cgroup and moves
// the child there (the tree was handed to that user at start-up); with a
// spawner (--session-user), the spawner does it as root before the child
// becomes the session's user.
test('with -u, and with a spawner, the sessions get their cgroups', { skip: noLimits }, async (t) => {
  const cases = [
    { args: ['-u', 'nobody'], user: 'nobody' },
    { args: ['-u', 'nobody', '--session-user', 'daemon'], user: 'daemon' },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async (t) => {
      const cg = makeCgroup();
      const k = new Kobu(['-W', ...c.args, '--session-tasks-max', '64', 'sh'], { prefix: inside(cg.dir) });
      t.after(() => stopThenRemove(k, cg));
      await k.ready();
      const client = await startSession(k);
      client.send(INPUT, 'cut -d: -f3 /proc/self/cgroup | tail -n 1; id -un; echo ready\r');
      await client.waitOutput(new RegExp(`/sessions/s\\d+\\r\\n${c.user}\\r\\nready`));
      client.send(INPUT, FORK_BOMB);
      const out = await client.waitOutput(/forked=(\d+) failed=(\d+)/, { timeout: 60000 });
      const [, ok] = out.match(/forked=(\d+) failed=(\d+)/).map(Number);
      assert.ok(ok < 64, `forked ${ok}`);
      await client.close();
      await waitFor(() => sessionDirs(cg).length === 0, { what: () => `the sessions' cgroups to go: ${sessionDirs(cg)}` });
    });
  }
});
