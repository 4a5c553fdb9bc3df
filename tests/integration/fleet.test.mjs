// Three kobu instances behind a real load balancer (Debian's HAProxy) with
// readiness checks: sessions spread over the fleet, and one instance drains
// away without any session noticing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { connect as netConnect } from 'node:net';
import { join } from 'node:path';
import { Kobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { connect, INPUT } from '../lib/ws.mjs';

const SESSIONS = 60;

// The configuration an operator would write (see the README), with the
// frontend on a UNIX socket of the test's own so parallel runs never clash.
function haproxyConfig(dir, ports) {
  const servers = ports
    .map((port, i) => `    server k${i + 1} 127.0.0.1:${port} check inter 200ms fall 2 rise 1`)
    .join('\n');
  return `global
    maxconn 1000
    stats socket ${join(dir, 'admin.sock')} level admin

defaults
    mode http
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    timeout tunnel 1h
    # A session that reaches an instance that has just begun to drain is
    # refused there; HAProxy then tries another instance.
    option redispatch 1
    retries 3
    retry-on conn-failure empty-response 503

frontend terminals
    bind unix@${join(dir, 'front.sock')}
    default_backend kobu

backend kobu
    balance leastconn
    option httpchk
    http-check send meth GET uri /readyz ver HTTP/1.1 hdr Host kobu
    http-check expect status 200
${servers}
`;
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

// One session through the balancer; its command says which instance runs it.
async function openSession(url, i) {
  const client = await connect(null, { url });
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
  const dir = tempDir();
  const instances = ['k1', 'k2', 'k3'].map(
    (name) =>
      new Kobu(['--drain-timeout', '120', '-W', 'sh', '-c', 'echo "on $FLEET_NAME"; exec cat'], {
        env: { FLEET_NAME: name },
      }),
  );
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
  const haproxyExit = new Promise((r) => haproxy.on('exit', r));
  t.after(async () => {
    haproxy.kill('SIGTERM');
    await haproxyExit;
  });

  let last = {};
  const allUp = async () => {
    last = await serverStates(dir).catch(() => ({}));
    return ['k1', 'k2', 'k3'].every((n) => last[n] === 'UP');
  };
  await waitFor(allUp, { timeout: 30000, what: () => `all three UP; last ${JSON.stringify(last)}\n${haproxyLog}` });

  const url = `ws+unix://${join(dir, 'front.sock')}:`;
  const sessions = [];
  for (let i = 0; i < SESSIONS; i++) sessions.push(await openSession(url, i));
  const count = (list, name) => list.filter((c) => c.instance === name).length;
  for (const name of ['k1', 'k2', 'k3']) assert.ok(count(sessions, name) > 0, `${name} got sessions`);

  const [k1] = instances;
  const onK1 = sessions.filter((c) => c.instance === 'k1');
  k1.proc.kill('SIGTERM');
  await k1.waitLog(/draining: \d+ session\(s\) open/);

  // Before HAProxy has noticed: a session that reaches k1 now is refused
  // there and retried elsewhere, so none fails.
  const meanwhile = await Promise.all(Array.from({ length: 10 }, (_, i) => openSession(url, 100 + i)));
  assert.equal(count(meanwhile, 'k1'), 0, 'no session opened on k1 while it drains');

  await waitFor(async () => (last = await serverStates(dir)).k1 === 'DOWN', {
    timeout: 30000,
    what: () => `k1 DOWN in HAProxy; last ${JSON.stringify(last)}`,
  });
  assert.equal(k1.exited, null, 'the draining instance is still there');

  // Its sessions go on; new ones go only to the other two.
  await Promise.all(onK1.map((c) => echo(c, `still-${c.id}`)));
  const later = [];
  for (let i = 0; i < 15; i++) later.push(await openSession(url, SESSIONS + i));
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
