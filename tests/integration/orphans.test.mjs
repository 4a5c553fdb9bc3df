// Processes a session leaves behind are kobu's to reap: as PID 1 (a
// container) the kernel hands every orphan to it, and otherwise it is their
// child subreaper. None stays a zombie, whether it ends while its session is
// open or after the session ended. Real processes, looked up in /proc.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { startSession } from '../lib/ws.mjs';
import { childrenOf } from '../lib/proc.mjs';

// A new PID namespace needs privilege (or user namespaces): without it the
// PID 1 case cannot be run here.
function unshareProblem() {
  const r = spawnSync('unshare', ['--pid', '--fork', '--kill-child', '--mount-proc', 'true'], { encoding: 'utf8' });
  if (r.error) return `unshare cannot run: ${r.error.message}`;
  if (r.status !== 0) return `unshare cannot make a PID namespace here: ${r.stderr.trim()}`;
  return null;
}

// Five processes that leave the session's process group (so the close
// signal does not reach them) and five that stay in it; each is orphaned at
// once (its parent subshell exits) and ends when its file appears.
function orphanScript(dir) {
  const wait = (name) => `sh -c 'until [ -e ${join(dir, name)} ]; do sleep 0.05; done'`;
  return [
    `for i in 1 2 3 4 5; do (${wait('go-open')} &); (setsid ${wait('go-ended')} &); done`,
    'echo orphans-made',
    'exec cat',
  ].join('; ');
}

const modes = [
  { name: 'as PID 1 of its own PID namespace', prefix: ['unshare', '--pid', '--fork', '--kill-child', '--mount-proc'], skip: unshareProblem() },
  { name: 'as the child subreaper of its sessions', prefix: [] },
];

for (const mode of modes) {
  test(`${mode.name}, kobu reaps the orphans of its sessions: none stays a zombie`, { skip: mode.skip ?? false }, async (t) => {
    const dir = tempDir('kobu-orphans-');
    const k = new Kobu(['-W', '--', 'sh', '-c', orphanScript(dir)], { prefix: mode.prefix });
    // With unshare, kobu is unshare's one child; unshare passes no signal on.
    let kobu = k.pid;
    t.after(async () => {
      if (!k.exited) {
        try {
          process.kill(kobu, 'SIGKILL');
        } catch {}
        await k.exit();
      }
    });
    await k.ready();
    if (mode.prefix.length > 0) {
      const inner = childrenOf(k.pid);
      assert.equal(inner.length, 1, JSON.stringify(inner));
      kobu = inner[0].pid;
      assert.match(readFileSync(`/proc/${kobu}/status`, 'utf8'), /^NSpid:\s+\d+\s+1$/m, 'kobu is PID 1 inside');
    }
    const client = await startSession(k);
    await client.waitOutput('orphans-made');
    const orphans = (name) => childrenOf(kobu).filter((p) => p.cmdline.includes(name));
    const zombies = () => childrenOf(kobu).filter((p) => p.state === 'Z');
    // Every orphan is kobu's child now.
    await waitFor(() => orphans('go-open').length === 5 && orphans('go-ended').length === 5, {
      what: () => `ten orphans below kobu: ${JSON.stringify(childrenOf(kobu))}`,
    });

    // Five end while their session is open.
    writeFileSync(join(dir, 'go-open'), '');
    await waitFor(() => orphans('go-open').length === 0 && zombies().length === 0, {
      what: () => `the first five reaped: ${JSON.stringify(childrenOf(kobu))}`,
    });
    assert.equal(orphans('go-ended').length, 5);

    // The session ends; the other five end after it.
    await client.close();
    await k.waitLog(/process killed with signal \d+, pid: \d+/);
    writeFileSync(join(dir, 'go-ended'), '');
    await waitFor(() => childrenOf(kobu).length === 0, {
      what: () => `every orphan reaped: ${JSON.stringify(childrenOf(kobu))}`,
    });

    process.kill(kobu, 'SIGTERM');
    const end = await k.exit();
    assert.deepEqual(end, { code: 0, signal: null }, k.log.slice(-2000));
    assert.doesNotMatch(k.log, /Sanitizer|runtime error:/);
    assert.ok(existsSync(dir));
  });
}
