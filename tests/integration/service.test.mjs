// kobu as a service: probes, metrics read by a real Prometheus parser, the
// audit log, the drain on SIGTERM and the lifetimes of sessions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, connect, startSession, tryConnect, INPUT, PAUSE } from '../lib/ws.mjs';

const USER = 'alice';
const PASSWORD = 'pw-Secret-7f3a';
const BASIC = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`;

async function get(k, path, headers = {}) {
  const res = await fetch(`${k.url}${path}`, { headers });
  return { status: res.status, type: res.headers.get('content-type'), body: await res.text() };
}

// The exposition text through the Prometheus project's own parser; a text
// it cannot parse fails the test. Returns {"name{label=value}": number}.
function parseMetrics(text) {
  const script = `
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        out[s.name + ("{" + labels + "}" if labels else "")] = s.value
print(json.dumps(out))
`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script], { input: text }).toString());
}

// Close status and reason text as the browser's WebSocket sees them.
function closeWords(client) {
  return new Promise((resolve) => client.ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}

test('probes need no credential and say only whether the server is up and ready', async (t) => {
  const k = await serve(t, ['-c', `${USER}:${PASSWORD}`, '-m', '1', '-b', '/shell', 'cat']);
  const cases = [
    ['/shell/healthz', 200, '{"status":"ok"}'],
    ['/shell/readyz', 200, '{"status":"ok"}'],
    ['/healthz', 401, null],  // outside the base path: not a probe
    ['/shell/metrics', 401, null],  // metrics are off and would need the credential anyway
  ];
  for (const [path, status, body] of cases) {
    const r = await get(k, path);
    assert.equal(r.status, status, path);
    if (body !== null) {
      assert.equal(r.body, body, path);
      assert.equal(r.type, 'application/json');
    }
  }
  // At --max-clients the instance is not ready; health is unchanged.
  const s = await connect(k, { path: '/shell/ws', headers: { Authorization: BASIC } });
  await waitFor(async () => (await get(k, '/shell/readyz')).status === 503, { what: 'readyz 503 at max-clients' });
  assert.equal((await get(k, '/shell/readyz')).body, '{"status":"unavailable"}');
  assert.equal((await get(k, '/shell/healthz')).status, 200);
  await s.close();
  await waitFor(async () => (await get(k, '/shell/readyz')).status === 200, { what: 'readyz 200 again' });
});

test('metrics: same authentication as the page, parsed by a real parser, counters move', async (t) => {
  const k = await serve(t, ['--metrics', '-c', `${USER}:${PASSWORD}`, '-W', 'sh', '-c', 'read line; echo "got $line"; exit 3']);
  assert.equal((await get(k, '/metrics')).status, 401);
  const read = async () => {
    const r = await get(k, '/metrics', { Authorization: BASIC });
    assert.equal(r.status, 200);
    assert.match(r.type, /^text\/plain; version=0\.0\.4/);
    return parseMetrics(r.body);
  };
  const before = await read();
  assert.equal(before['kobu_sessions_open'], 0);
  assert.equal(before['kobu_sessions_started_total'], 0);

  // A refusal by token, and one by authentication.
  const wrong = await connect(k, { headers: { Authorization: BASIC } });
  wrong.init({ token: 'nope' });
  await wrong.waitClose();
  assert.ok((await tryConnect(k)).refused);

  const s = await startSession(k, { headers: { Authorization: BASIC }, init: { token: Buffer.from(`${USER}:${PASSWORD}`).toString('base64') } });
  s.send(PAUSE);
  s.send('3');
  await waitFor(async () => (await read())['kobu_sessions_open'] === 1, { what: 'one session open' });
  assert.equal((await read())['kobu_sessions_attached'], 1);
  s.send(INPUT, 'hello\n');
  await s.waitOutput('got hello');
  assert.equal((await s.waitClose()).status, 1006, 'exit status 3 closes with 1006');

  const after = await waitFor(async () => {
    const m = await read();
    return m['kobu_sessions_open'] === 0 ? m : null;
  }, { what: 'the session to be counted as ended' });
  const expected = {
    kobu_sessions_started_total: 1,
    kobu_sessions_admitted_total: 2,
    'kobu_sessions_ended_total{how=exited}': 1,
    'kobu_sessions_ended_total{how=error}': 1,
    'kobu_refusals_total{reason=token}': 1,
    'kobu_refusals_total{reason=auth}': 1,
    kobu_input_bytes_total: 6,
    kobu_pauses_total: 1,
    kobu_session_duration_seconds_count: 2,
  };
  for (const [name, value] of Object.entries(expected)) assert.equal(after[name], value, name);
  assert.ok(after['kobu_output_bytes_total'] >= 'got hello'.length);
  assert.equal(after['kobu_session_duration_seconds_bucket{le=+Inf}'], 2);
  assert.equal(after['kobu_sessions_attached'], 0);
  // What it is, and the process's own numbers, as every Prometheus client
  // names them.
  const build = Object.keys(after).filter((name) => name.startsWith('kobu_build_info{'));
  assert.equal(build.length, 1);
  assert.match(build[0], /^kobu_build_info\{version=\d+\.\d+\.\d+.*\}$/);
  assert.equal(after[build[0]], 1);
  const stat = readFileSync(`/proc/${k.pid}/stat`, 'utf8');
  assert.ok(after['process_resident_memory_bytes'] > 1e6);
  assert.ok(after['process_open_fds'] >= 3 && after['process_open_fds'] < after['process_max_fds']);
  assert.ok(after['process_cpu_seconds_total'] > 0);
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const boot = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]);
  assert.ok(Math.abs(after['process_start_time_seconds'] - (boot + ticks / 100)) < 1, 'start time from /proc');
});

test('metrics credential: opens the metrics and nothing else, and the shell credential does not open them', async (t) => {
  const dir = tempDir();
  const file = join(dir, 'metrics-credential');
  writeFileSync(file, 'prometheus:scrape-Only-9q\n', { mode: 0o600 });
  const SCRAPE = `Basic ${Buffer.from('prometheus:scrape-Only-9q').toString('base64')}`;
  const k = await serve(t, ['--metrics-credential', file, '-c', `${USER}:${PASSWORD}`, '-W', 'sh']);
  assert.equal((await get(k, '/metrics', { Authorization: SCRAPE })).status, 200, 'implies --metrics');
  const cases = [
    ['/metrics', BASIC, 401],
    ['/metrics', undefined, 401],
    ['/', SCRAPE, 401],
    ['/token', SCRAPE, 401],
    ['/', BASIC, 200],
  ];
  for (const [path, auth, status] of cases)
    assert.equal((await get(k, path, auth ? { Authorization: auth } : {})).status, status, `${path} with ${auth}`);
  assert.ok((await tryConnect(k, { headers: { Authorization: SCRAPE } })).refused, 'no shell with it');
  assert.doesNotMatch(k.log, /scrape-Only/);

  // The same file checks as --credential-file.
  const open = join(dir, 'readable');
  writeFileSync(open, 'prometheus:x\n', { mode: 0o640 });
  const refused = await runKobu(['--metrics-credential', open, 'sh']);
  assert.equal(refused.code, 255);
  assert.match(refused.stderr, /credential file .*readable is accessible by group or others/);
});

test('audit log: one JSON line per event, with the fields, never a secret or a typed byte', async (t) => {
  const dir = tempDir();
  const path = join(dir, 'audit.log');
  const k = await serve(t, ['--audit-log', path, '-a', '-c', `${USER}:${PASSWORD}`, '-W', 'sh', '-c', 'exec cat', 'sh']);
  const token = Buffer.from(`${USER}:${PASSWORD}`).toString('base64');
  const TYPED = 'typed-Zq81x';

  assert.ok((await tryConnect(k)).refused);  // no credential
  // The page: a first request without a credential only asks for the login
  // prompt; a wrong one is a failure.
  assert.equal((await get(k, '/')).status, 401);
  assert.equal((await get(k, '/', { Authorization: `Basic ${Buffer.from('alice:guess-9').toString('base64')}` })).status, 401);
  const bad = await connect(k, { headers: { Authorization: BASIC } });
  bad.init({ token: 'wrong-token-Hk2' });
  await bad.waitClose();
  const s = await startSession(k, { headers: { Authorization: BASIC }, query: '?arg=-u&arg=x', init: { token, columns: 100, rows: 30 } });
  s.send(INPUT, `${TYPED}\n`);
  await s.waitOutput(TYPED);
  await s.close();
  await k.waitLog(/process killed with signal \d+, pid/);
  await k.stopClean('SIGTERM');

  const text = readFileSync(path, 'utf8');
  const lines = text.trimEnd().split('\n').map((l) => JSON.parse(l));
  for (const l of lines) assert.match(l.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const events = lines.map((l) => l.event);
  assert.deepEqual(events, ['server_start', 'auth_failed', 'auth_failed', 'admitted', 'auth_failed', 'session_end',
    'admitted', 'session_start', 'session_end', 'child_reaped', 'server_stop']);
  const [, noCred, badPage, , badToken, badEnd, , start, end, reaped] = lines;
  assert.equal(badPage.reason, 'auth');
  assert.equal(badPage.detail, 'http');
  assert.equal(noCred.reason, 'auth');
  assert.equal(badToken.reason, 'token');
  assert.equal(badEnd.how, 'error');
  assert.equal(start.peer, '127.0.0.1');
  assert.equal(start.command, 'sh -c exec cat sh');
  assert.deepEqual(start.args, ['-u', 'x']);
  assert.equal(start.columns, 100);
  assert.equal(start.rows, 30);
  assert.ok(start.pid > 0);
  assert.equal(end.session, start.session);
  assert.equal(end.pid, start.pid);
  assert.equal(end.how, 'client_closed');
  assert.equal(end.ended_by, 'client');
  assert.equal(end.bytes_in, TYPED.length + 1);
  assert.ok(end.bytes_out >= TYPED.length);
  assert.ok(end.duration_seconds >= 0);
  // The browser left first: the command's end comes later, on its own line.
  assert.equal(reaped.session, start.session);
  assert.equal(reaped.pid, start.pid);
  assert.equal(reaped.exit_signal, 1);
  for (const secret of [PASSWORD, token, 'wrong-token-Hk2', 'guess-9', TYPED]) assert.ok(!text.includes(secret), `${secret} in the audit log`);
});

test('drain: open sessions go on, new ones are refused, the process ends with the last session', async (t) => {
  const k = await serve(t, ['--drain-timeout', '120', '-W', 'cat']);
  const a = await startSession(k);
  const b = await startSession(k);
  k.proc.kill('SIGTERM');
  await k.waitLog(/draining: 2 session\(s\) open/);
  assert.equal((await get(k, '/readyz')).status, 503);
  assert.equal((await get(k, '/healthz')).status, 200);
  assert.ok((await tryConnect(k)).refused, 'a new session is refused');

  a.send(INPUT, 'still here\n');
  await a.waitOutput('still here');
  await a.close();
  await k.waitLog(/WS closed from .*, clients: 1/);
  assert.equal(k.exited, null, 'one session is still open');
  b.send(INPUT, 'me too\n');
  await b.waitOutput('me too');
  await b.close();
  assert.deepEqual(await k.exitPromise, { code: 0, signal: null });
  assert.match(k.log, /drained: the last session has ended/);
});

test('the end of a drain, and a stop without one, close sessions with "server shutting down"', async (t) => {
  const cases = [
    { args: ['--drain-timeout', '1'], signals: ['SIGTERM'] },  // the drain time runs out
    { args: ['--drain-timeout', '120'], signals: ['SIGTERM', 'SIGINT'] },  // a second signal ends it
    { args: [], signals: ['SIGINT'] },  // no drain at all
  ];
  for (const c of cases) {
    const k = new Kobu([...c.args, 'cat']);
    t.after(() => k.stop('SIGKILL'));
    await k.ready();
    const s = await startSession(k);
    const words = closeWords(s);
    for (const sig of c.signals) {
      k.proc.kill(sig);
      await k.waitLog(new RegExp(`received signal: ${sig}`));
    }
    assert.deepEqual(await words, { code: 1001, reason: 'server shutting down' }, JSON.stringify(c));
    assert.deepEqual(await k.exitPromise, { code: 0, signal: null }, k.log);
  }
});

test('idle and maximum lifetimes close sessions with their own status and words', async (t) => {
  const k = await serve(t, ['--idle-timeout', '2', '--max-session', '4', '-W', 'cat']);
  const t0 = Date.now();
  const idle = await startSession(k);
  const idleWords = closeWords(idle);
  const busy = await startSession(k);
  const busyWords = closeWords(busy);
  // Typing keeps the busy one alive past its idle limit, up to its age limit.
  const typing = setInterval(() => busy.open && busy.send(INPUT, '.'), 300);
  t.after(() => clearInterval(typing));
  assert.deepEqual(await idleWords, { code: 4001, reason: 'idle timeout' });
  assert.equal(busy.open, true, 'the busy session outlives the idle limit');
  assert.deepEqual(await busyWords, { code: 4002, reason: 'session time limit reached' });
  // Lower bounds only: the limits never close early.
  assert.ok(Date.now() - t0 >= 4000, 'closed no earlier than its age limit');
  await k.waitLog(/WS closed from .*, clients: 0/);
});

test('service options refuse what they cannot take, before anything listens', async () => {
  const cases = [
    [['--drain-timeout', '-1'], 255, /invalid value for drain-timeout: -1/],
    [['--idle-timeout', '1.5'], 255, /invalid value for idle-timeout: 1\.5/],
    [['--max-session', 'soon'], 255, /invalid value for max-session: soon/],
    [['--max-session', '99999999999'], 255, /invalid value for max-session/],
    [['--audit-log', ''], 255, /invalid value for audit-log/],
    [['--audit-log', '/nonexistent-dir/audit.log'], 1, /cannot open the audit log \/nonexistent-dir\/audit\.log: No such file/],
  ];
  for (const [args, code, message] of cases) {
    const r = await runKobu(['-p', '0', ...args, 'cat']);
    assert.equal(r.code, code, `${args.join(' ')}\n${r.stderr}`);
    assert.match(r.stderr, message);
    assert.doesNotMatch(r.stderr, /Listening on port/);
  }
});

test('a command that ignores the close signal is killed, and that is counted and recorded', async (t) => {
  const dir = tempDir();
  const path = join(dir, 'audit.log');
  const k = await serve(t, ['--metrics', '--audit-log', path, '--close-timeout', '1', 'sh', '-c',
    'trap "" HUP; echo ready; while :; do sleep 1; done']);
  const s = await startSession(k);
  await s.waitOutput('ready');
  await s.close();
  await k.waitLog(/sending SIGKILL to process group/);
  const m = await waitFor(async () => {
    const parsed = parseMetrics((await get(k, '/metrics')).body);
    return parsed['kobu_children_killed_total'] === 1 ? parsed : null;
  }, { what: 'the kill to be counted' });
  assert.equal(m['kobu_sessions_ended_total{how=client_closed}'], 1);
  await k.stopClean('SIGTERM');
  const lines = readFileSync(path, 'utf8').trimEnd().split('\n').map((l) => JSON.parse(l));
  const start = lines.find((l) => l.event === 'session_start');
  const kill = lines.find((l) => l.event === 'escalation_kill');
  assert.ok(kill, 'an escalation_kill line');
  assert.equal(kill.pid, start.pid);
  assert.equal(kill.signal, 'SIGKILL');
});
