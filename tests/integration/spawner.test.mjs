// Sessions as other users through the spawner, on the real binary as root:
// who the command runs as, what it can no longer reach of the server, that
// closing and escalation work as when kobu forks itself, the per-account
// sessions of @auth and their refusals, and a spawner that dies. The test
// makes its own users and group and deletes them again, even on failure.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor, within } from '../lib/kobu.mjs';
import { mountStallFs } from '../lib/stall.mjs';
import { connect, INPUT, serve, startSession, tryConnect } from '../lib/ws.mjs';
import { EVAL, liveInGroup, procState, query, readyPid, STUBBORN } from '../lib/proc.mjs';

const isRoot = process.getuid?.() === 0;
const skip = !isRoot && 'needs root to make users and start kobu as root';

// Names of this run's accounts: short, portable, and unlike anyone else's.
const tag = `k${process.pid % 100000}`;
const SERVER = `${tag}srv`;
const SESSION = `${tag}ses`;
const ALICE = `${tag}ali`; // in the group
const BOB = `${tag}bob`; // not in it
const GROUP = `${tag}grp`;

function run(cmd, args) {
  try {
    execFileSync(cmd, args, { stdio: 'ignore' });
  } catch {
    // absent already: cleaning up is idempotent
  }
}

function removeAccounts() {
  for (const user of [SERVER, SESSION, ALICE, BOB]) run('userdel', ['-r', '-f', user]);
  run('groupdel', [GROUP]);
}

function account(name) {
  const [, , uid, gid, , home, shell] = execFileSync('getent', ['passwd', name], { encoding: 'utf8' }).trim().split(':');
  return { name, uid: Number(uid), gid: Number(gid), home, shell };
}

const groupId = (name) => Number(execFileSync('getent', ['group', name], { encoding: 'utf8' }).split(':')[2]);

if (isRoot) {
  before(() => {
    removeAccounts();
    execFileSync('groupadd', [GROUP]);
    execFileSync('useradd', ['-M', '-s', '/usr/sbin/nologin', SERVER]);
    execFileSync('useradd', ['-m', '-s', '/bin/sh', SESSION]);
    execFileSync('useradd', ['-m', '-s', '/bin/bash', '-G', GROUP, ALICE]);
    execFileSync('useradd', ['-m', '-s', '/bin/sh', BOB]);
  });
  after(removeAccounts);
}

// A directory the server's user owns, for its audit log and recordings.
function serverDir() {
  const dir = tempDir('kobu-spawner-');
  chownSync(dir, account(SERVER).uid, account(SERVER).gid);
  chmodSync(dir, 0o755);
  return dir;
}

function auditLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The pid of kobu's spawner: its one child while no session is open.
function spawnerOf(k) {
  const found = k.children().filter(({ pid }) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'kobu-spawner';
    } catch {
      return false;
    }
  });
  assert.equal(found.length, 1, `one spawner below kobu: ${JSON.stringify(k.children())}`);
  return found[0].pid;
}

// The live processes (not zombies) whose real uid is uid, or named comm,
// as "pid:comm".
function live(match) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const name = status.match(/^Name:\s+(.*)$/m)[1];
      if (/^State:\s+[ZX]/m.test(status)) continue;
      if (match(Number(status.match(/^Uid:\s+(\d+)/m)[1]), name, Number(entry))) out.push(`${entry}:${name}`);
    } catch {
      // gone while we looked
    }
  }
  return out;
}
const liveOf = (uid) => live((u) => u === uid);
const alive = (pid) => live((u, name, p) => p === pid).length > 0;

// A session that starts what would outlive it: a background job, one in a
// session of its own that ignores the hang-up (setsid nohup), and one in
// its group that ignores it.
const LEAVERS = `sleep 1000 & setsid nohup sleep 1001 >/dev/null 2>&1 & (trap '' HUP; exec sleep 1002) & echo "ready:$$;"; exec sleep 600`;

const ids = (out) => {
  const m = out.match(/ids=(\d+) (\d+) ([\d ]+?)\r?\n/);
  assert.ok(m, out);
  return { uid: Number(m[1]), gid: Number(m[2]), groups: m[3].split(' ').map(Number).sort((a, b) => a - b) };
};

test('start-up refuses --session-user without what makes it safe', { skip }, async () => {
  const cases = [
    { args: ['--session-user', SESSION], error: '--session-user needs -u with the unprivileged user the server runs as' },
    { args: ['-u', SERVER, '--session-user', SERVER], error: '--session-user must be another user than -u' },
    { args: ['-u', SERVER, '--session-user', 'no-such-user-here'], error: 'unknown user: no-such-user-here' },
    { args: ['-u', SERVER, '--session-user', '@auth', '-c', 'a:b'], error: '--session-user @auth needs --session-group' },
    { args: ['-u', SERVER, '--session-user', '@auth', '--session-group', GROUP], error: '--session-user @auth needs authentication: -c, --credential-file or -H' },
    { args: ['-u', SERVER, '--session-user', '@auth', '--session-group', 'no-such-group', '-H', 'X-User'], error: 'unknown group: no-such-group' },
    { args: ['-u', SERVER, '--session-user', SESSION, '--session-group', GROUP], error: '--session-group needs --session-user @auth' },
    { args: ['--session-group', GROUP], error: '--session-group needs --session-user @auth' },
    { args: ['--session-hardened'], error: '--session-hardened needs --session-user' },
  ];
  for (const c of cases) {
    const r = await runKobu(['-p', '0', ...c.args, 'true']);
    assert.equal(r.code, 1, `${c.args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, new RegExp(`^kobu: ${c.error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\n$`, 'm'), c.args.join(' '));
    assert.doesNotMatch(r.stderr, /Listening on port/);
  }
  // Started as another user than root, there is no privilege to separate.
  const srv = account(SERVER);
  const r = execFileSync('sh', ['-c', `"$0" -p 0 --session-user ${SESSION} true 2>&1; echo "status=$?"`, process.env.KOBU_BIN ?? 'build/kobu'], {
    uid: srv.uid, gid: srv.gid, encoding: 'utf8', cwd: '/',
  });
  assert.match(r, /kobu: --session-user needs kobu to start as root\nstatus=1\n$/);
});

test('a session runs as --session-user and cannot reach the server, its log or its recording', { skip }, async (t) => {
  const dir = serverDir();
  const audit = join(dir, 'audit.log');
  const records = join(dir, 'rec');
  mkdirSync(records);
  chownSync(records, account(SERVER).uid, account(SERVER).gid);
  const ses = account(SESSION);
  const script = [
    'echo "ids=$(id -u) $(id -g) $(id -G)"',
    'echo "env=$HOME|$USER|$LOGNAME|$SHELL|$(pwd)"',
    'echo "parent=$PPID"',
    'echo "score=$(cat /proc/$$/oom_score_adj)"',
    `kill -9 $PPID 2>/dev/null && echo kill=done || echo kill=refused`,
    `(echo forged >> ${audit}) 2>/dev/null && echo audit=written || echo audit=refused`,
    `for f in ${records}/*; do (: >> "$f") 2>/dev/null && echo rec=written || echo rec=refused; rm -f "$f" 2>/dev/null; done`,
    'echo END; exec sleep 600',
  ].join('; ');
  const k = await serve(t, ['-W', '-u', SERVER, '--session-user', SESSION, '--audit-log', audit, '--record-dir', records, 'sh', '-c', script]);
  const spawner = spawnerOf(k);
  const client = await startSession(k);
  const out = await client.waitOutput('END');
  assert.deepEqual(ids(out), { uid: ses.uid, gid: ses.gid, groups: [ses.gid] });
  assert.match(out, new RegExp(`env=${ses.home}\\|${SESSION}\\|${SESSION}\\|${ses.shell}\\|${ses.home}\\r?\\n`));
  // Its parent is the spawner, which it cannot signal either.
  assert.match(out, new RegExp(`parent=${spawner}\\r?\\n`));
  assert.match(out, /kill=refused/);
  // Chosen before kobu when memory runs out, as when kobu forks it.
  const own = Number(readFileSync(`/proc/${k.pid}/oom_score_adj`, 'utf8'));
  assert.match(out, new RegExp(`score=${Math.min(own + 500, 1000)}\\r?\\n`));
  assert.match(out, /audit=refused/);
  assert.match(out, /rec=refused/);
  assert.doesNotMatch(out, /=written/);
  assert.equal(k.exited, null);
  assert.equal(procState(spawner) !== null, true);
  assert.equal(readdirSync(records).length, 1, 'the recording is still there');
  assert.ok(!readFileSync(audit, 'utf8').split('\n').includes('forged'), 'no forged line');
  // The spawner runs as root with only the capabilities it needs; the
  // server as its own user.
  const status = readFileSync(`/proc/${spawner}/status`, 'utf8');
  assert.match(status, /^Uid:\s+0\s+0\s+0\s+0$/m);
  assert.match(status, /^CapEff:\s+00000000000000e1$/m);
  assert.match(readFileSync(`/proc/${k.pid}/status`, 'utf8'), new RegExp(`^Uid:\\s+${account(SERVER).uid}\\s`, 'm'));
  // Above standard error, nothing but its three sockets, its signal
  // descriptor, pipes (its guard's, the open session's exec report) and
  // the sessions' cgroups: no listener, no file.
  const targets = readdirSync(`/proc/${spawner}/fd`).filter((fd) => Number(fd) > 2).map((fd) => {
    try {
      return readlinkSync(`/proc/${spawner}/fd/${fd}`);
    } catch {
      return '?';
    }
  });
  assert.equal(targets.filter((x) => x.startsWith('socket:')).length, 3, targets.join(' '));
  assert.ok(targets.every((x) => /^(socket:|pipe:|anon_inode:\[signalfd\]$|\/sys\/fs\/cgroup\/)/.test(x)), targets.join(' '));
  assert.ok(targets.includes('anon_inode:[signalfd]') && targets.some((x) => x.startsWith('pipe:')), targets.join(' '));
  await client.close();
});

test('closing, escalation and the orderly end, forking itself and through the spawner', { skip }, async (t) => {
  const modes = {
    'kobu forks': ['-u', SERVER],
    'the spawner forks': ['-u', SERVER, '--session-user', SESSION],
  };
  for (const [mode, args] of Object.entries(modes)) {
    await t.test(mode, async () => {
      const k = await new Kobu(['--close-timeout', '1', ...args, ...EVAL]).ready();
      try {
        // Closing each kind of session ends its whole group.
        await Promise.all(Object.entries(STUBBORN).map(async ([name, script]) => {
          const client = await startSession(k, { query: query(script) });
          const pid = await readyPid(client);
          if (name === 'stopped itself') await waitFor(() => procState(pid) === 'T', { what: `${pid} to stop` });
          await client.close();
          await waitFor(() => liveInGroup(pid).length === 0, { what: `${name}: group ${pid} gone: ${liveInGroup(pid)}` });
          await k.waitLog(new RegExp(`process killed with signal \\d+, pid: ${pid}\\n`));
          await waitFor(() => procState(pid) === null, { what: `${name}: ${pid} reaped` });
        }));
        assert.match(k.log, /process killed with signal 9, pid: \d+\n/, 'the one that ignores the hang-up was killed');
        // Sessions left open end with the server, leaving nothing behind.
        const open = [];
        for (const script of Object.values(STUBBORN)) {
          const client = await startSession(k, { query: query(script) });
          open.push({ client, pid: await readyPid(client) });
        }
        const { code } = await k.stop('SIGTERM');
        assert.equal(code, 0, k.log.slice(-3000));
        for (const { pid } of open) assert.deepEqual(liveInGroup(pid), [], `group ${pid} after the end`);
        assert.deepEqual(k.children(), []);
      } finally {
        await k.stop('SIGKILL');
      }
    });
  }
});

test('@auth runs each session as its authenticated account, in the group only', { skip }, async (t) => {
  const alice = account(ALICE);
  const REPORT = 'echo "ids=$(id -u) $(id -g) $(id -G)"; echo "env=$HOME|$USER|$LOGNAME|$SHELL|$(pwd)|$KOBU_USER"; echo END; exec sleep 600';
  const expectAlice = (out) => {
    assert.deepEqual(ids(out), { uid: alice.uid, gid: alice.gid, groups: [alice.gid, groupId(GROUP)].sort((a, b) => a - b) });
    assert.match(out, new RegExp(`env=${alice.home}\\|${ALICE}\\|${ALICE}\\|${alice.shell}\\|${alice.home}\\|`));
  };
  const refusedWith = async (k, audit, headers, why, token) => {
    const client = await connect(k, { headers });
    let reason = null;
    client.ws.once('close', (code, words) => (reason = `${code} ${words}`));
    client.init({ token });
    await client.waitClose();
    assert.equal(reason, '4005 not allowed to run a session as this user');
    await waitFor(() => auditLines(audit).some((l) => l.event === 'spawn_failed' && why.test(l.detail)), {
      what: () => `an audit line with ${why}: ${JSON.stringify(auditLines(audit).filter((l) => l.event === 'spawn_failed'))}`,
    });
  };

  await t.test('-H: the proxy names the account', async (t) => {
    const dir = serverDir();
    const audit = join(dir, 'audit.log');
    const k = await serve(t, ['-u', SERVER, '--session-user', '@auth', '--session-group', GROUP, '-H', 'X-User', '--audit-log', audit, 'sh', '-c', REPORT]);
    const client = await startSession(k, { headers: { 'X-User': ALICE } });
    const out = await client.waitOutput('END');
    expectAlice(out);
    assert.match(out, new RegExp(`\\|${ALICE}\\r?\\n`), 'KOBU_USER');
    await client.close();
    const cases = [
      { user: BOB, reason: new RegExp(`account ${BOB}: not a member of the session group`) },
      { user: 'nosuchuser', reason: /account nosuchuser: no such local account/ },
      { user: 'root', reason: /account root: root may not run a session/ },
      { user: SERVER, reason: new RegExp(`account ${SERVER}: the server's own account may not run a session`) },
      { user: `${ALICE} x`, reason: /^not a portable user name$/ },
      { user: `-${ALICE}`, reason: /^not a portable user name$/ },
    ];
    for (const c of cases) await refusedWith(k, audit, { 'X-User': c.user }, c.reason);
    // A refusal harms nothing else.
    const again = await startSession(k, { headers: { 'X-User': ALICE } });
    expectAlice(await again.waitOutput('END'));
    await again.close();
  });

  await t.test('-c: the Basic user names the account', async (t) => {
    for (const [user, ok] of [[ALICE, true], [BOB, false]]) {
      const dir = serverDir();
      const audit = join(dir, 'audit.log');
      const k = await serve(t, ['-u', SERVER, '--session-user', '@auth', '--session-group', GROUP, '-c', `${user}:pw-3x`, '--audit-log', audit, 'sh', '-c', REPORT]);
      const token = Buffer.from(`${user}:pw-3x`).toString('base64');
      const headers = { Authorization: `Basic ${token}` };
      if (ok) {
        const client = await startSession(k, { headers, init: { token } });
        expectAlice(await client.waitOutput('END'));
        await client.close();
      } else {
        await refusedWith(k, audit, headers, new RegExp(`account ${BOB}: not a member of the session group`), token);
      }
    }
  });
});

test('a spawner that dies stops the server: no new session, /readyz 503, an orderly end, nothing left', { skip }, async () => {
  const k = await new Kobu(['-u', SERVER, '--session-user', SESSION, ...EVAL]).ready();
  try {
    const spawner = spawnerOf(k);
    const client = await startSession(k, { query: query(LEAVERS) });
    const pid = await readyPid(client);
    const uid = account(SESSION).uid;
    await waitFor(() => liveOf(uid).length === 4, { what: () => `the session's four processes: ${liveOf(uid)}` });
    // This client never answers the close, so the server waits for it a
    // while before it ends: long enough to ask it whether it is ready.
    client.ws._socket.pause();
    process.kill(spawner, 'SIGKILL');
    await k.waitLog(/no new sessions without the session spawner \(it has ended\): ending\n/);
    const ready = await fetch(`${k.url}/readyz`);
    assert.equal(ready.status, 503);
    const { refused } = await tryConnect(k);
    assert.ok(refused, 'a new session is refused');
    const { code } = await k.exit();
    assert.equal(code, 1, 'the end says something went wrong');
    // Its session's command died with the spawner, and so did all it started.
    await waitFor(() => liveInGroup(pid).length === 0, { what: `group ${pid} gone: ${liveInGroup(pid)}` });
    await waitFor(() => liveOf(uid).length === 0, { what: () => `the session's processes gone: ${liveOf(uid)}` });
    await waitFor(() => live((u, name) => name === 'kobu-guard').length === 0, { what: 'no guard left' });
    assert.equal(k.count('the session spawner is lost'), 1);
    assert.equal(k.count('started process'), 1);
  } finally {
    await k.stop('SIGKILL');
  }
});

test('by default sessions keep the full bounding set; --session-hardened leaves them nothing to gain', { skip }, async (t) => {
  // What this (root) test runs with: all a set-user-ID program could give back.
  const full = readFileSync('/proc/self/status', 'utf8').match(/^CapBnd:\s+(\w+)$/m)[1];
  const modes = {
    'the default (sudo works inside sessions)': { args: [], bounding: full, noNewPrivs: '0', securebits: '[none]' },
    '--session-hardened': {
      args: ['--session-hardened'], bounding: '00000000000000e1', noNewPrivs: '1', securebits: 'noroot,noroot_locked',
    },
  };
  const script = `echo "state:$(setpriv -d | grep -E '^(no_new_privs|Securebits)' | tr '\\n' ';')$(grep -E '^CapBnd' /proc/$$/status | tr -d '\\t');"; exec sleep 600`;
  for (const [mode, want] of Object.entries(modes)) {
    await t.test(mode, async () => {
      const k = await new Kobu(['-u', SERVER, '--session-user', SESSION, ...want.args, ...EVAL]).ready();
      try {
        const spawner = spawnerOf(k);
        const status = readFileSync(`/proc/${spawner}/status`, 'utf8');
        assert.match(status, new RegExp(`^CapBnd:\\s+${want.bounding}$`, 'm'));
        assert.match(status, new RegExp(`^NoNewPrivs:\\s+${want.noNewPrivs}$`, 'm'));
        assert.match(status, /^CapEff:\s+00000000000000e1$/m, 'the spawner keeps its four either way');
        const client = await startSession(k, { query: query(script) });
        const line = (await client.waitOutput(/state:[^\n]*;\r?\n/)).match(/state:([^\n]*);\r?\n/)[1];
        assert.match(line, new RegExp(`no_new_privs: ${want.noNewPrivs};`), line);
        assert.match(line, new RegExp(`Securebits: ${want.securebits.replace(/[[\]]/g, '\\$&')};`), line);
        assert.match(line, new RegExp(`CapBnd:${want.bounding}`), line);
        await client.close();
      } finally {
        await k.stop('SIGKILL');
      }
    });
  }
});

test('a start through the spawner that never reaches its exec ends its session as timed out; the rest goes on', { skip }, async (t) => {
  const fs = await mountStallFs(t);
  if (fs.skip) {
    t.skip(fs.skip);
    return;
  }
  const k = await new Kobu(['-u', SERVER, '--session-user', SESSION, '-W', fs.cmd]).ready();
  try {
    const running = await startSession(k);
    running.send(INPUT, 'before\r');
    await running.waitOutput('before');
    fs.stall('forever');
    const stuck = await connect(k);
    const words = new Promise((resolveP) => {
      stuck.ws.once('close', (code, reason) => resolveP({ code, reason: reason.toString() }));
      stuck.ws.on('error', () => {});
    });
    stuck.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, page: true })), { binary: true });
    assert.deepEqual(await within(words, 60000, 'the stuck start to end its session'),
      { code: 1011, reason: `could not start \`${fs.cmd}\`: timed out` }, k.log.slice(-3000));
    await k.waitLog(/spawner: session \d+: the command did not start within 10000 ms\n/);
    // The spawner answered its pings all along, and serves the others.
    running.send(INPUT, 'after\r');
    await running.waitOutput('after');
    assert.equal(k.count('the session spawner is lost'), 0);
  } finally {
    await k.stop('SIGKILL');
  }
});

test('a stopped spawner is noticed with no request: the server ends in order and nothing is left', { skip }, async () => {
  const k = await new Kobu(['-u', SERVER, '--session-user', SESSION, ...EVAL]).ready();
  try {
    const spawner = spawnerOf(k);
    const client = await startSession(k, { query: query(LEAVERS) });
    await readyPid(client);
    const uid = account(SESSION).uid;
    await waitFor(() => liveOf(uid).length === 4, { what: () => `the session's four processes: ${liveOf(uid)}` });
    const stoppedAt = Date.now();
    process.kill(spawner, 'SIGSTOP');
    await k.waitLog(/the session spawner is lost: it did not answer within 3 s\n/);
    // The heartbeat notices within 4 s (a ping a second, 3 s for its
    // answer); the bound here is generous for a loaded machine, and far
    // below "never" (nothing asked the spawner for anything).
    const noticed = Date.now() - stoppedAt;
    assert.ok(noticed < 15000, `noticed after ${noticed} ms`);
    await k.waitLog(/no new sessions without the session spawner \(it did not answer within 3 s\): ending\n/);
    const { code } = await k.exit();
    assert.equal(code, 1, 'the end says something went wrong');
    // The server's end kills the stopped spawner; its guard kills the rest.
    await waitFor(() => !alive(spawner), { what: `the spawner ${spawner} gone` });
    await waitFor(() => liveOf(uid).length === 0, { what: () => `the session's processes gone: ${liveOf(uid)}` });
    await waitFor(() => live((u, name) => name === 'kobu-guard').length === 0, { what: 'no guard left' });
  } finally {
    await k.stop('SIGKILL');
  }
});
