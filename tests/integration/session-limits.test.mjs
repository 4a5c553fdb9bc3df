// Limits per session (--session-tasks-max, --session-memory-max) on the real
// binary and the machine's cgroup tree: v2, or, on a host whose pids and
// memory controllers are bound to cgroup v1 hierarchies, those. Every server
// runs in a cgroup the test makes under the runner's own (in the unified
// tree and, on v1, in the pids and memory hierarchies too) and removes at
// the end, killing what is left in it, so nothing else of the tree is
// touched. Needs root; the limits themselves need the pids and memory
// controllers to reach that cgroup (v2) or their v1 hierarchies, and are
// skipped where neither is so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { inside, makeCgroup, mountOf, probe, stopThenRemove } from '../lib/cgroup.mjs';
import { connect, startSession, INPUT } from '../lib/ws.mjs';

const here = probe();
const noLimits = here.skip || (!here.limits && 'the pids and memory controllers reach neither this cgroup nor v1');

// The sessions' directories: one on v2, one per hierarchy on v1; and the
// number of lines of /proc/<pid>/cgroup that name a session's cgroup.
const sessionsName = here.v1 ? 'kobu-sessions' : 'sessions';
const sessionsDirs = (cg) => (here.v1 ? [cg.pids, cg.memory] : [cg.v2dir]).map((d) => join(d, sessionsName));
const hierarchies = here.v1 ? 2 : 1;

const sessionDirs = (cg) =>
  sessionsDirs(cg).flatMap((dir) => (existsSync(dir) ? readdirSync(dir).filter((n) => /^s\d+$/.test(n)) : []));

const subdirs = (dir) => readdirSync(dir, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);

test('without a limit option no cgroup is touched', { skip: here.skip }, async (t) => {
  const cg = makeCgroup();
  const k = new Kobu(['-W', 'sh'], { prefix: inside(cg.dirs) });
  t.after(() => stopThenRemove(k, cg));
  await k.ready();
  const client = await startSession(k);
  // kobu and its sessions stay where they were started, in every hierarchy.
  client.send(INPUT, `echo "in=$(grep -c '/${cg.name}$' /proc/self/cgroup)"\r`);
  await client.waitOutput(`in=${cg.dirs.length}\r\n`);
  const own = readFileSync(`/proc/${k.pid}/cgroup`, 'utf8').split('\n').filter((l) => l.endsWith(`/${cg.name}`));
  assert.equal(own.length, cg.dirs.length, readFileSync(`/proc/${k.pid}/cgroup`, 'utf8'));
  for (const dir of cg.dirs) assert.deepEqual(subdirs(dir), [], dir);
  await client.close();
});

// Whatever the reason, start-up ends with one line naming the path and why,
// status 1, and nothing listens: sessions never run without their limits.
test('a cgroup tree that cannot be set up ends start-up with one line and status 1', { skip: here.skip }, async (t) => {
  const cg = makeCgroup();
  t.after(() => cg.remove());
  const nobody = execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }).trim();
  const asNobody = ['setpriv', `--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups'];
  let cases;
  let untouched;
  if (!here.v1) {
    // A cgroup whose parent hands no controller down: the child has none.
    const inner = join(cg.v2dir, 'inner');
    mkdirSync(inner);
    untouched = [inner];
    cases = [
      { what: 'no memory controller', prefix: inside([inner]), args: ['--session-memory-max', '128M'],
        line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${inner}: the memory controller is not available`) },
      { what: 'no pids controller', prefix: inside([inner]), args: ['--session-tasks-max', '64'],
        line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${inner}: the pids controller is not available`) },
      // kobu started as a user that may not write the tree (no delegation):
      // refused for the missing controller or for the permission, never run.
      { what: 'not delegated', prefix: [...inside(cg.dirs), ...asNobody], args: ['--session-tasks-max', '64'],
        line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${cg.v2dir}[^:]*: `) },
    ];
  } else {
    // A controller whose v1 hierarchy is not mounted (in a mount namespace
    // of kobu's own) is on neither version; v2's reason is the one given.
    untouched = cg.dirs;
    const without = (c) => [...inside(cg.dirs), 'unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c',
      'umount "$0" && exec "$@"', mountOf(c)];
    const missing = (c) => new RegExp(`^kobu: cannot set up the sessions' cgroups: \\S+: ` +
      `(the ${c} controller is not available|kobu is in no cgroup of version 2)`);
    cases = [
      { what: 'no memory hierarchy', prefix: without('memory'), args: ['--session-memory-max', '128M'], line: missing('memory') },
      { what: 'no pids hierarchy', prefix: without('pids'), args: ['--session-tasks-max', '64'], line: missing('pids') },
      // kobu started as a user that may not write the hierarchy.
      { what: 'not writable', prefix: [...inside(cg.dirs), ...asNobody], args: ['--session-tasks-max', '64'],
        line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${cg.pids}: Permission denied$`) },
      { what: 'memory not writable', prefix: [...inside(cg.dirs), ...asNobody], args: ['--session-memory-max', '128M'],
        line: new RegExp(`^kobu: cannot set up the sessions' cgroups: ${cg.memory}: Permission denied$`) },
    ];
  }
  for (const c of cases) {
    const r = await runKobu(['-p', '0', ...c.args, 'sh'], { prefix: c.prefix });
    assert.equal(r.code, 1, `${c.what}: ${r.stderr}`);
    const lines = r.stderr.split('\n').filter((l) => l.startsWith('kobu: '));
    assert.equal(lines.length, 1, `${c.what}: ${r.stderr}`);
    assert.match(lines[0], c.line, c.what);
    assert.doesNotMatch(r.stderr, /Listening on port/, c.what);
  }
  for (const dir of untouched) assert.deepEqual(subdirs(dir), [], dir);
});

// A bounded fork bomb: 500 tries, each child sleeping until the session
// ends. It takes the shell's place, so that it and its children are the
// session's process group, which the session's end takes with it.
const FORK_BOMB =
  `exec perl -e '$ok = $failed = 0; for (1..500) { my $p = fork; if (!defined $p) { $failed++; next } ` +
  `if (!$p) { sleep 120; exit 0 } $ok++ } print "forked=$ok failed=$failed\\n"; sleep 120'\r`;
// 1 GiB held at once; the command itself is the one the OOM killer takes.
const MEMORY_HOG = `exec perl -e '$x = "x" x (1 << 30); print "survived\\n"; sleep 5'\r`;

// Which session's cgroup the shell of client is in, checked to be the same
// in every hierarchy kobu uses.
async function sessionOf(client) {
  client.send(INPUT, 'cat /proc/self/cgroup; echo "listed=$((6 * 7))"\r');
  const out = await client.waitOutput(/listed=42\r\n/);
  const names = [...out.matchAll(new RegExp(`/${sessionsName}/(s\\d+)\\r\\n`, 'g'))].map((m) => m[1]);
  assert.equal(names.length, hierarchies, out);
  assert.ok(names.every((n) => n === names[0]), out);
  return names[0];
}

test('a fork bomb and a memory hog cost their own session only', { skip: noLimits }, async (t) => {
  const cg = makeCgroup();
  const audit = join(tempDir(), 'audit.log');
  const k = new Kobu(['-W', '--session-tasks-max', '64', '--session-memory-max', '128M', '--audit-log', audit, 'sh'],
    { prefix: inside(cg.dirs) });
  t.after(() => stopThenRemove(k, cg));
  await k.ready();
  await k.waitLog(here.v1 ? /session limits: cgroup v1 \(pids, memory\)\n/ : /session limits: cgroup v2 \(pids, memory\)\n/);
  // On v2 kobu moves into a leaf of its own; v1 lets it stay.
  if (!here.v1) assert.match(readFileSync(`/proc/${k.pid}/cgroup`, 'utf8'), /\/server\n/);

  const bomb = await startSession(k);
  const where = await sessionOf(bomb);
  const [pidsDir, memoryDir] = here.v1 ? sessionsDirs(cg).map((d) => join(d, where)) :
    [join(cg.v2dir, 'sessions', where), join(cg.v2dir, 'sessions', where)];
  assert.equal(readFileSync(join(pidsDir, 'pids.max'), 'utf8'), '64\n');
  const limit = `${128 * 1024 * 1024}\n`;
  if (here.v1) {
    assert.equal(readFileSync(join(memoryDir, 'memory.limit_in_bytes'), 'utf8'), limit);
    const memsw = join(memoryDir, 'memory.memsw.limit_in_bytes');
    if (existsSync(memsw)) assert.equal(readFileSync(memsw, 'utf8'), limit);
  } else {
    assert.equal(readFileSync(join(memoryDir, 'memory.max'), 'utf8'), limit);
    if (existsSync(join(memoryDir, 'memory.swap.max'))) assert.equal(readFileSync(join(memoryDir, 'memory.swap.max'), 'utf8'), '0\n');
  }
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
  assert.doesNotMatch(hog.output(), /survived\r\n/);
  await k.waitLog(/process exited with code 137, out of memory \(the session's limit is 128 MiB\), pid: \d+\n/);

  other.send(INPUT, 'echo "still=$((6 * 7))"\r');
  await other.waitOutput('still=42');
  await bomb.close();
  await other.close();
  // Each session's cgroup goes with its processes.
  await waitFor(() => sessionDirs(cg).length === 0, { what: () => `the sessions' cgroups to go: ${sessionDirs(cg)}` });
  await k.stopClean();
  for (const dir of sessionsDirs(cg)) assert.equal(existsSync(dir), true, dir);
  const ends = readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.event === 'session_end');
  assert.deepEqual(ends.filter((e) => e.detail === 'out of memory').map((e) => e.exit_signal), [9]);
});

// A command the kernel ends for memory while its page is away: the page
// that comes back is told that, not that the session is unknown.
test('a page that comes back to a session whose command ran out of memory while detached is told so', { skip: noLimits }, async (t) => {
  const cg = makeCgroup();
  const dir = tempDir();
  const k = new Kobu(['-W', '--detach-timeout', '60', '--session-memory-max', '128M', 'sh'], { prefix: inside(cg.dirs) });
  t.after(() => stopThenRemove(k, cg));
  await k.ready();
  const page = await connect(k);
  page.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resumable: true })), { binary: true });
  await waitFor(() => page.payloads('3').length > 0, { what: 'the identity' });
  const { id, secret } = JSON.parse(page.payloads('3')[0].toString());
  page.send(INPUT, `echo "wait""ing"; while [ ! -e ${dir}/go ]; do sleep 0.1; done; ${MEMORY_HOG}`);
  await page.waitOutput('waiting\r\n');
  await page.terminate();
  await k.waitLog(/detached, kept for 60 s/);
  writeFileSync(join(dir, 'go'), '');
  await k.waitLog(/process exited with code 137, out of memory/);

  const back = await connect(k);
  const reason = new Promise((resolve) => back.ws.once('close', (code, words) => resolve({ code, words: words.toString() })));
  back.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resumable: true, resume: { id, secret, offset: 0 } })),
    { binary: true });
  assert.deepEqual(await reason, { code: 4004, words: 'session out of memory' });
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
      const k = new Kobu(['-W', ...c.args, '--session-tasks-max', '64', '--session-memory-max', '128M', 'sh'],
        { prefix: inside(cg.dirs) });
      t.after(() => stopThenRemove(k, cg));
      await k.ready();
      const client = await startSession(k);
      await sessionOf(client);
      client.send(INPUT, 'id -un; echo ready\r');
      await client.waitOutput(new RegExp(`\\r\\n${c.user}\\r\\nready`));
      client.send(INPUT, FORK_BOMB);
      const out = await client.waitOutput(/forked=(\d+) failed=(\d+)/, { timeout: 60000 });
      const [, ok] = out.match(/forked=(\d+) failed=(\d+)/).map(Number);
      assert.ok(ok < 64, `forked ${ok}`);
      await client.close();
      await waitFor(() => sessionDirs(cg).length === 0, { what: () => `the sessions' cgroups to go: ${sessionDirs(cg)}` });
    });
  }
});
