// -u/-g on the real binary: the server and its children really run as the
// target user and group, and a drop that cannot be done ends start-up. Only
// the machine's existing accounts (nobody, daemon, nogroup) are used.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { KOBU_BIN, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession } from '../lib/ws.mjs';

const isRoot = process.getuid?.() === 0;

function account(name) {
  const [, , uid, gid, , home, shell] = execFileSync('getent', ['passwd', name], { encoding: 'utf8' }).trim().split(':');
  return { name, uid: Number(uid), gid: Number(gid), home, shell };
}

function groupId(name) {
  return Number(execFileSync('getent', ['group', name], { encoding: 'utf8' }).split(':')[2]);
}

// The supplementary groups initgroups gives user with primary group gid.
function groupsOf(user, gid) {
  const ids = new Set([gid]);
  for (const line of readFileSync('/etc/group', 'utf8').split('\n')) {
    const [, , id, members = ''] = line.split(':');
    if (members.split(',').includes(user)) ids.add(Number(id));
  }
  return [...ids].sort((a, b) => a - b);
}

// Real, effective, saved and file-system ids, and the groups, from /proc.
function procIds(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => status.match(new RegExp(`^${name}:\\s*(.*)$`, 'm'))[1].trim().split(/\s+/).filter(Boolean).map(Number);
  return { uid: field('Uid'), gid: field('Gid'), groups: field('Groups').sort((a, b) => a - b) };
}

const REPORT = 'echo "ids=$(id -u) $(id -g) $(id -G)"; echo "env=$HOME|$USER|$LOGNAME|$SHELL"; echo END; exec sleep 60';

test('-u and -g by name and number take effect in the server and its children', { skip: !isRoot && 'needs root' }, async (t) => {
  const nobody = account('nobody');
  const daemon = account('daemon');
  const cases = [
    { args: ['-u', 'nobody'], user: nobody, gid: nobody.gid },
    { args: ['-u', String(nobody.uid)], user: nobody, gid: nobody.gid },
    { args: ['-u', 'nobody', '-g', 'daemon'], user: nobody, gid: groupId('daemon') },
    { args: ['--uid', String(daemon.uid), '--gid', String(groupId('nogroup'))], user: daemon, gid: groupId('nogroup') },
    // A group alone: the user stays, the groups shrink to that one.
    { args: ['-g', 'nogroup'], user: null, gid: groupId('nogroup') },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async (t) => {
      const kobu = await serve(t, ['-W', ...c.args, 'sh', '-c', REPORT]);
      const uid = c.user ? c.user.uid : 0;
      const groups = c.user ? groupsOf(c.user.name, c.gid) : [c.gid];
      assert.deepEqual(procIds(kobu.pid), { uid: [uid, uid, uid, uid], gid: [c.gid, c.gid, c.gid, c.gid], groups });

      const client = await startSession(kobu);
      const out = await client.waitOutput('END');
      const ids = out.match(/ids=(\d+) (\d+) ([\d ]+?)\r?\n/);
      assert.ok(ids, out);
      assert.equal(Number(ids[1]), uid);
      assert.equal(Number(ids[2]), c.gid);
      assert.deepEqual(ids[3].split(' ').map(Number).sort((a, b) => a - b), groups);
      if (c.user) {
        const { home, name, shell } = c.user;
        assert.match(out, new RegExp(`env=${home}\\|${name}\\|${name}\\|${shell}\\r?\\n`));
      }
      await client.terminate();
    });
  }
});

// Starts kobu as nobody; resolves with its exit once it ends, and offers a
// wait for a log line meanwhile.
function startAsNobody(args, nobody) {
  const child = spawn(KOBU_BIN, ['-p', '0', ...args, 'true'], {
    uid: nobody.uid, gid: nobody.gid, cwd: tempDir(), stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
  exited.then(() => clearTimeout(timer));
  return { child, exited, log: () => log };
}

test('a drop that cannot be done ends start-up with status 1', { skip: !isRoot && 'needs root' }, async (t) => {
  const nobody = account('nobody');
  // kobu started as nobody cannot become daemon.
  const cases = [
    { args: ['-u', 'daemon'], line: /^kobu: cannot drop privileges: initgroups for group 1: Operation not permitted$/m },
    { args: ['-g', 'daemon'], line: /^kobu: cannot drop privileges: setgroups to group 1: Operation not permitted$/m },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async () => {
      const run = startAsNobody(c.args, nobody);
      const { code } = await run.exited;
      assert.equal(code, 1, run.log());
      assert.match(run.log(), c.line);
      assert.doesNotMatch(run.log(), /Listening/);
    });
  }
  // Becoming the user it already is changes nothing and is no failure.
  await t.test('-u nobody as nobody', async () => {
    const run = startAsNobody(['-u', 'nobody'], nobody);
    await waitFor(() => / Listening on port: \d+/.test(run.log()), { what: `the listening line; log:\n${run.log()}` });
    assert.deepEqual(procIds(run.child.pid).uid, [nobody.uid, nobody.uid, nobody.uid, nobody.uid]);
    run.child.kill('SIGINT');
    assert.deepEqual(await run.exited, { code: 0, signal: null }, run.log());
  });
});
