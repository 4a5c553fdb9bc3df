// Three kobu instances behind a real load balancer (Debian's HAProxy) with
// readiness checks: sessions spread over the fleet, one instance drains away
// without any session noticing, sessions come back to their own instance
// after a reload, and those of an instance that is gone are told so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { connect as netConnect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Kobu, KOBU_BIN, tempDir, waitFor } from '../lib/kobu.mjs';
import { connect, INPUT, OUTPUT } from '../lib/ws.mjs';

const SESSIONS = 60;

// The recipe an operator starts from (contrib/haproxy/kobu.cfg), run as it
// is but for its listener (a UNIX socket of the test's own, so parallel runs
// never clash), its servers (these instances, checked more often) and an
// admin socket to read the servers' states from.
const RECIPE = join(dirname(fileURLToPath(import.meta.url)), '../../contrib/haproxy/kobu.cfg');

function replaceOnce(text, re, replacement) {
  if (!re.test(text)) throw new Error(`${RECIPE} has no line matching ${re}: the test no longer runs the recipe`);
  return text.replace(re, replacement);
}

function haproxyConfig(dir, ports) {
  const servers = ports
    .map((port, i) => `    server k${i + 1} 127.0.0.1:${port} check inter 200ms fall 2 rise 1\n`)
    .join('');
  let text = readFileSync(RECIPE, 'utf8');
  text = replaceOnce(text, /^global\n/m, `global\n    stats socket ${join(dir, 'admin.sock')} level admin\n`);
  text = replaceOnce(text, /^ {4}bind .*$/m, `    bind unix@${join(dir, 'front.sock')}`);
  text = replaceOnce(text, /(^ {4}server .*\n)+/m, servers);
  return text;
}

// Asks HAProxy's admin socket for each server's state ("UP", "DOWN", ...).
function serverStates(dir) {
  return new Promise((resolve, reject) => {
    let text = '';
    const sock = netConnect(join(dir, 'admin.sock'));
    sock.on('error', reject);
    sock.on('data', (d) => (text += d));
    sock.on('end', () => {
      const states = {};
      for (const line of text.split('\n')) {
        const f = line.split(',');
        if (f[0] === 'kobu' && /^k\d$/.test(f[1])) states[f[1]] = f[17];
      }
      resolve(states);
    });
    sock.end('show stat\n');
  });
}

// Starts three instances (args(name) gives each its options and command)
// and HAProxy with the recipe in front of them; resolves once HAProxy sees
// all three UP. Everything is stopped when the test ends.
async function startFleet(t, args, env = () => ({})) {
  const dir = tempDir();
  const names = ['k1', 'k2', 'k3'];
  // The recipe sends each instance a PROXY header, which kobu reads from
  // the balancer it trusts.
  const instances = names.map((name) => new Kobu(['--trusted-proxy', '127.0.0.1', ...args(name)], { env: env(name) }));
  t.after(async () => {
    for (const k of instances) if (!k.exited) await k.stop('SIGINT');
  });
  await Promise.all(instances.map((k) => k.ready()));

  const cfg = join(dir, 'haproxy.cfg');
  writeFileSync(cfg, haproxyConfig(dir, instances.map((k) => k.port)));
  let haproxyLog = '';
  const haproxy = spawn('haproxy', ['-db', '-f', cfg], { stdio: ['ignore', 'pipe', 'pipe'] });
  haproxy.stdout.on('data', (d) => (haproxyLog += d));
  haproxy.stderr.on('data', (d) => (haproxyLog += d));
  let haproxyExited = null;
  const haproxyExit = new Promise((r) => haproxy.on('exit', (code, signal) => r((haproxyExited = { code, signal }))));
  t.after(async () => {
    haproxy.kill('SIGTERM');
    await haproxyExit;
  });

  const fleet = {
    dir,
    instances,
    url: `ws+unix://${join(dir, 'front.sock')}:`,
    last: {},
    // Waits until HAProxy reports server `name` in `state`.
    async waitState(name, state) {
      await waitFor(async () => {
        if (haproxyExited) throw new Error(`haproxy ended (${JSON.stringify(haproxyExited)}):\n${haproxyLog}`);
        return (fleet.last = await serverStates(dir).catch(() => ({})))[name] === state;
      }, {
        timeout: 30000,
        what: () => `${name} ${state} in HAProxy; last ${JSON.stringify(fleet.last)}\n${haproxyLog}`,
      });
    },
  };
  for (const name of names) await fleet.waitState(name, 'UP');
  return fleet;
}

// One session through the balancer; its command says which instance runs it.
async function openSession(url, i, query = '') {
  const client = await connect(null, { url, query });
  client.init({ columns: 80, rows: 24 });
  const m = /on (k\d)/.exec(await client.waitOutput(/on k\d/));
  client.instance = m[1];
  client.id = i;
  return client;
}

async function echo(client, word) {
  client.send(INPUT, `${word}\n`);
  await client.waitOutput(word);
}

test('a drained instance keeps its sessions, gets no new ones and exits when they end', async (t) => {
  const fleet = await startFleet(
    t,
    () => ['--drain-timeout', '120', '-W', 'sh', '-c', 'echo "on $FLEET_NAME"; exec cat'],
    (name) => ({ FLEET_NAME: name }),
  );
  const { url, instances } = fleet;

  const sessions = [];
  for (let i = 0; i < SESSIONS; i++) sessions.push(await openSession(url, i));
  const count = (list, name) => list.filter((c) => c.instance === name).length;
  for (const name of ['k1', 'k2', 'k3']) assert.ok(count(sessions, name) > 0, `${name} got sessions`);

  // A WebSocket whose URL names an instance goes to it (the reattach
  // route); a name that is no server of the fleet is balanced like any.
  for (const name of ['k1', 'k2', 'k3']) {
    const named = await Promise.all(Array.from({ length: 4 }, (_, i) => openSession(url, 200 + i, `?instance=${name}`)));
    assert.deepEqual(named.map((c) => c.instance), Array(4).fill(name), `?instance=${name} reaches ${name}`);
    for (const c of named) await c.close();
  }
  // The page encodes the name (a default one has a ':'); HAProxy decodes it.
  const encoded = await Promise.all([0, 1, 2].map((i) => openSession(url, 250 + i, '?instance=%6B%32')));
  assert.deepEqual(encoded.map((c) => c.instance), ['k2', 'k2', 'k2'], 'an encoded name reaches its instance');
  for (const c of encoded) await c.close();
  const unknown = await Promise.all(
    ['k4', 'kobu%2Fk1', '', 'k'.repeat(300)].map((arg, i) => openSession(url, 300 + i, `?instance=${arg}`)),
  );
  for (const c of unknown) await c.close();

  const [k1] = instances;
  const onK1 = sessions.filter((c) => c.instance === 'k1');
  k1.proc.kill('SIGTERM');
  await k1.waitLog(/draining: \d+ session\(s\) open/);

  // Before HAProxy has noticed: a session that reaches k1 now is refused
  // there and retried elsewhere, so none fails; that holds for one sent
  // to k1 by name too.
  const meanwhile = await Promise.all(Array.from({ length: 10 }, (_, i) => openSession(url, 100 + i)));
  meanwhile.push(...(await Promise.all(Array.from({ length: 4 }, (_, i) => openSession(url, 110 + i, '?instance=k1')))));
  assert.equal(count(meanwhile, 'k1'), 0, 'no session opened on k1 while it drains');

  await fleet.waitState('k1', 'DOWN');
  assert.equal(k1.exited, null, 'the draining instance is still there');

  // Its sessions go on; new ones go only to the other two, also those that
  // name k1.
  await Promise.all(onK1.map((c) => echo(c, `still-${c.id}`)));
  const later = [];
  for (let i = 0; i < 15; i++) later.push(await openSession(url, SESSIONS + i, i % 3 ? '' : '?instance=k1'));
  assert.equal(count(later, 'k1'), 0, 'no new session on the draining instance');

  for (const c of onK1) await c.close();
  assert.deepEqual(await k1.exitPromise, { code: 0, signal: null }, k1.log.slice(-3000));

  // Nothing else noticed: every other session still answers and nothing
  // closed on its own.
  const rest = [...sessions.filter((c) => c.instance !== 'k1'), ...meanwhile, ...later];
  await Promise.all(rest.map((c) => echo(c, `after-${c.id}`)));
  for (const c of [...sessions, ...meanwhile, ...later]) {
    if (c.instance !== 'k1') assert.equal(c.closeInfo, null, `session ${c.id} stayed open`);
  }
  for (const c of rest) await c.close();
  for (const k of instances.slice(1)) await k.stopClean('SIGTERM');
});

// The reattach cases need a server that keeps sessions past their
// connection; without it they are skipped, saying so.
const help = spawnSync(KOBU_BIN, ['--help'], { encoding: 'utf8' });
const NO_REATTACH = /--detach-timeout/.test(help.stdout + help.stderr)
  ? false
  : `${KOBU_BIN} has no --detach-timeout: sessions cannot outlive their connection yet`;

const SESSION_IDENTITY = '3';
const RESUMABLE = 30;

// A session opened the way the page opens one that may come back: it asks
// for an identity (JSON_INIT "resumable") or takes one up ("resume").
// Closes are recorded with their reason.
async function openResumable(url, { query = '', resume } = {}) {
  const client = await connect(null, { url, query });
  client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
  const init = { columns: 80, rows: 24, resumable: true };
  if (resume) init.resume = resume;
  client.ws.send(Buffer.from(JSON.stringify(init)), { binary: true });
  return client;
}

// The identity this connection got, once it has come.
async function identityOf(client) {
  const at = await waitFor(
    () => {
      const i = client.messages.findIndex((m) => m[0] === SESSION_IDENTITY.charCodeAt(0));
      if (i >= 0) return i + 1;
      if (client.closeInfo) throw new Error(`closed (${JSON.stringify(client.closeInfo)}, "${client.reason}") without an identity`);
      return 0;
    },
    { what: 'the session identity' },
  );
  client.identity = JSON.parse(client.messages[at - 1].subarray(1).toString());
  client.identityAt = at;
  return client.identity;
}

// What this connection drew after its identity, and the session offset the
// page would ask to resume from.
function drawn(client) {
  return Buffer.concat(
    client.messages.slice(client.identityAt).filter((m) => m[0] === OUTPUT.charCodeAt(0)).map((m) => m.subarray(1)),
  );
}
const resumeFrom = (client) => ({ ...client.identity, offset: client.identity.offset + drawn(client).length });

// The shell's pid, asked after the identity (the typed command shows "$$",
// only the answer has digits).
async function shellPid(client) {
  client.send(INPUT, 'echo pid=$$\n');
  const m = await waitFor(() => /pid=(\d+)/.exec(drawn(client).toString()), {
    what: () => `the shell's pid; drew ${JSON.stringify(drawn(client).toString().slice(-300))}`,
  });
  return Number(m[1]);
}

const instanceOf = (id) => id.slice(id.indexOf('.') + 1);

// The two ways a page loses its connection: a reload (the browser's close
// frame says "going away") and a lost network (no close frame at all).
async function drop(client, i) {
  if (i % 2) return client.terminate();
  client.ws.close(1001);
  return client.waitClose();
}

// A reattach as the page sends it: the instance in the URL for HAProxy, the
// session in JSON_INIT for kobu.
function reattach(url, client) {
  const resume = resumeFrom(client);
  return openResumable(url, { query: `?instance=${encodeURIComponent(instanceOf(resume.id))}`, resume });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('after a reload each session is back on its own shell; a drained instance\'s detached sessions end with it', { skip: NO_REATTACH }, async (t) => {
  const fleet = await startFleet(t, (name) => [
    '--instance', name, '--detach-timeout', '60', '--drain-timeout', '3', '--audit-log', '-', '-W', 'sh',
  ]);
  const { url, instances } = fleet;
  const byName = Object.fromEntries(instances.map((k, i) => [`k${i + 1}`, k]));

  // Thirty sessions spread by load, each knowing its id and its shell.
  const sessions = [];
  for (let i = 0; i < RESUMABLE; i++) {
    const client = await openResumable(url);
    const { id } = await identityOf(client);
    sessions.push({ client, id, instance: instanceOf(id), pid: await shellPid(client), i });
  }
  for (const name of Object.keys(byName)) {
    assert.ok(sessions.some((s) => s.instance === name), `${name} got sessions: ${sessions.map((s) => s.instance)}`);
  }
  assert.equal(new Set(sessions.map((s) => s.pid)).size, RESUMABLE, 'every session has a shell of its own');

  // Every page reloads (or loses its network) and comes back through the
  // balancer: the same session and the same shell, with a new secret.
  const reload = async (s) => {
    await drop(s.client, s.i);
    const client = await reattach(url, s.client);
    const identity = await identityOf(client);
    assert.equal(identity.id, s.id, `session ${s.i} resumed`);
    assert.notEqual(identity.secret, s.client.identity.secret, 'a reattach brings a new secret');
    assert.equal(await shellPid(client), s.pid, `session ${s.i} is back on its own shell`);
    s.client = client;
  };
  await Promise.all(sessions.map(reload));

  // k1 drains with its sessions detached: nothing reaches it any more, so a
  // reattach to it is answered by another instance, which knows no such
  // session; when the drain ends its shells get the close signal and it
  // exits.
  const k1 = byName.k1;
  const onK1 = sessions.filter((s) => s.instance === 'k1');
  await Promise.all(onK1.map((s) => drop(s.client, s.i)));
  k1.proc.kill('SIGTERM');
  await fleet.waitState('k1', 'DOWN');

  const refused = async (s) => {
    const client = await reattach(url, s.client);
    assert.deepEqual(await client.waitClose(), { status: 4004 }, `reattach of session ${s.i}`);
    assert.equal(client.reason, 'no such session');
  };
  const half = Math.ceil(onK1.length / 2);
  await Promise.all(onK1.slice(0, half).map(refused));

  assert.deepEqual(await k1.exit(), { code: 0, signal: null }, k1.log.slice(-3000));
  assert.doesNotMatch(k1.log, /Sanitizer|runtime error:/);
  await waitFor(() => onK1.every((s) => !alive(s.pid)), {
    what: () => `the shells of k1's sessions to end; alive: ${onK1.filter((s) => alive(s.pid)).map((s) => s.pid)}`,
  });
  await Promise.all(onK1.slice(half).map(refused));

  // The refusals came from the other instances, one for each attempt.
  const refusals = (k) => k.count('reattach_refused');
  assert.equal(refusals(k1), 0, 'k1 saw none of the reattaches');
  assert.equal(refusals(byName.k2) + refusals(byName.k3), onK1.length);

  // The rest of the fleet never noticed, and its sessions still come back:
  // the refusals above reached the others from HAProxy's address, the
  // address every reattach through it comes from, and they must not hold
  // up anyone else's.
  const rest = sessions.filter((s) => s.instance !== 'k1');
  await Promise.all(rest.map(reload));
  for (const s of rest) {
    s.client.ws.close(1000, 'end');
    await s.client.waitClose();
  }
  for (const k of [byName.k2, byName.k3]) await k.stopClean('SIGTERM');
});
