// An authenticated identity sees its own sessions on this instance, takes
// one into a new connection by its id alone, and ends one on purpose;
// nobody else sees or touches them, and without authentication none of it
// is on unless the server is a single user's on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, connect, INPUT, OUTPUT, identityOf } from '../lib/ws.mjs';

// A plain request whose headers (Host too) are the test's.
function request(k, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    // A browser's fetch sends the length of its body.
    if (body !== undefined) headers = { ...headers, 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port: k.port, path, method, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, json: () => JSON.parse(text) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const endHeaders = (k, user) => ({
  ...user,
  Origin: `http://127.0.0.1:${k.port}`,
  'Content-Type': 'application/json',
  'X-Kobu-Request': 'end',
});

function endRequest(k, user, id, headers = endHeaders(k, user)) {
  return request(k, '/sessions/end', { method: 'POST', headers, body: JSON.stringify({ id }) });
}

async function open(k, init, headers = {}) {
  const client = await connect(k, { headers });
  client.reason = null;
  client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
  client.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resumable: true, ...init })), { binary: true });
  return client;
}

const drawn = (client) => Buffer.concat(client.payloads(OUTPUT)).toString('latin1');

async function pidOf(client) {
  client.send(INPUT, 'echo pid=$$\r');
  await waitFor(() => /pid=(\d+)\r\n/.test(drawn(client)), { what: 'the pid' });
  return Number(/pid=(\d+)\r\n/.exec(drawn(client))[1]);
}

async function started(k, user) {
  const client = await open(k, {}, user);
  await waitFor(() => identityOf(client) || client.closeInfo, { what: 'the identity' });
  return { client, id: identityOf(client).id, pid: await pidOf(client) };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const auditOf = (file) => readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));

test('each -H user lists only its own sessions, with their fields and no secret; admission as the token route', async (t) => {
  const k = await serve(t, ['-W', '-H', 'X-User', '--detach-timeout', '300', '--', 'sh']);
  const alice = { 'X-User': 'alice' };
  const bob = { 'X-User': 'bob' };
  const a1 = await started(k, alice);
  const a2 = await started(k, alice);
  const b1 = await started(k, bob);
  const detaching = k.log.length;
  a1.client.terminate();
  await k.waitLog(/detached, kept for/, { from: detaching });

  const mine = await request(k, '/sessions', { headers: alice });
  assert.equal(mine.status, 200);
  assert.match(mine.text, /^\{"sessions":/);
  assert.equal(mine.json().ask_resume, true);
  const list = mine.json().sessions;
  assert.deepEqual(list.map((s) => s.id).sort(), [a1.id, a2.id].sort());
  const one = list.find((s) => s.id === a1.id);
  const instance = a1.id.slice(a1.id.indexOf('.') + 1);
  assert.deepEqual(
    { ...one, started: 0, last_activity: 0, seconds_left: 0 },
    { id: a1.id, title: 'sh', started: 0, last_activity: 0, columns: 80, rows: 24, state: 'detached', seconds_left: 0, viewers: 0, instance },
  );
  assert.ok(one.seconds_left > 250 && one.seconds_left <= 300, `seconds left ${one.seconds_left}`);
  assert.ok(Math.abs(one.started - Date.now() / 1000) < 600 && one.last_activity >= one.started);
  assert.deepEqual(
    (({ state, viewers }) => ({ state, viewers }))(list.find((s) => s.id === a2.id)),
    { state: 'attached', viewers: 1 },
  );
  assert.doesNotMatch(mine.text, /secret/);
  assert.deepEqual((await request(k, '/sessions', { headers: bob })).json().sessions.map((s) => s.id), [b1.id]);
  assert.deepEqual((await request(k, '/sessions', { headers: { 'X-User': 'carol' } })).json().sessions, []);

  // The same admission as the token: the proxy's user, and an Origin that
  // names this server when there is one.
  const refused = [
    { what: 'no user', headers: {}, status: 407 },
    { what: 'a foreign Origin', headers: { ...alice, Origin: 'http://elsewhere.example' }, status: 403 },
  ];
  for (const c of refused) assert.equal((await request(k, '/sessions', { headers: c.headers })).status, c.status, c.what);
  const same = await request(k, '/sessions', { headers: { ...alice, Origin: `http://127.0.0.1:${k.port}` } });
  assert.equal(same.status, 200);
  // the token's answer tells the page that the list is there
  assert.equal((await request(k, '/token', { headers: alice })).headers['x-kobu-sessions'], 'listed');
});

test('open by identity takes the same shell from another connection; a stranger is refused and audited', async (t) => {
  const dir = tempDir('kobu-own-');
  const audit = join(dir, 'audit.log');
  const k = await serve(t, ['-W', '-H', 'X-User', '--detach-timeout', '300', '--audit-log', audit, '--metrics', '--', 'sh']);
  const alice = { 'X-User': 'alice' };
  const a = await started(k, alice);

  // A stranger names it: refused as a wrong secret is, and the shell is untouched.
  const stranger = await open(k, { open: { id: a.id } }, { 'X-User': 'bob' });
  assert.deepEqual([(await stranger.waitClose()).status, stranger.reason, identityOf(stranger)], [4004, 'not allowed', null]);
  const unknown = await open(k, { open: { id: `${'0'.repeat(32)}.elsewhere` } }, alice);
  assert.deepEqual([(await unknown.waitClose()).status, unknown.reason], [4004, 'no such session']);
  for (const shape of ['x', null, [], { id: 7 }, {}]) {
    const bad = await open(k, { open: shape }, alice);
    assert.deepEqual([(await bad.waitClose()).status, bad.reason], [4004, 'malformed request'], JSON.stringify(shape));
  }
  assert.ok(a.client.open);

  // The owner's other device takes it: the first connection is told, and
  // the new one has the same shell and a fresh secret.
  const other = await open(k, { open: { id: a.id } }, alice);
  await waitFor(() => identityOf(other) || other.closeInfo, { what: 'the identity of the open' });
  assert.equal(identityOf(other).id, a.id);
  assert.match(identityOf(other).secret, /^[A-Za-z0-9_-]{22}$/);
  assert.equal((await a.client.waitClose()).status, 4003);
  assert.equal(await pidOf(other), a.pid);
  assert.equal(k.count('started process'), 1);

  await waitFor(() => auditOf(audit).some((l) => l.event === 'session_opened_by_owner'), { what: 'the audit line' });
  const lines = auditOf(audit).filter((l) => l.event.startsWith('session_open'));
  assert.deepEqual(
    lines.map((l) => [l.event, l.user, l.reason ?? null]),
    [
      ['session_open_refused', 'bob', 'not allowed'],
      ['session_open_refused', 'alice', 'no such session'],
      ...Array(5).fill(['session_open_refused', 'alice', 'malformed request']),
      ['session_opened_by_owner', 'alice', null],
    ],
  );
  const metrics = await (await fetch(`${k.url}/metrics`, { headers: alice })).text();
  assert.match(metrics, /^kobu_owner_actions_total\{action="open",outcome="allowed"\} 1$/m);
  assert.match(metrics, /^kobu_owner_actions_total\{action="open",outcome="refused"\} 7$/m);
  assert.match(metrics, /^kobu_reattach_refusals_total\{reason="not_allowed"\} 1$/m);
});

test('the owner ends a session on purpose: the child goes, audited; a stranger and a cross-site request cannot', async (t) => {
  const dir = tempDir('kobu-own-');
  const audit = join(dir, 'audit.log');
  const k = await serve(t, ['-W', '-H', 'X-User', '--detach-timeout', '300', '--audit-log', audit, '--metrics', '--', 'sh']);
  const alice = { 'X-User': 'alice' };
  const detached = await started(k, alice);
  const shown = await started(k, alice);
  const cutAt = k.log.length;
  detached.client.terminate();
  await k.waitLog(/detached, kept for/, { from: cutAt });

  const good = endHeaders(k, alice);
  const refusals = [
    { what: 'a stranger', headers: endHeaders(k, { 'X-User': 'bob' }), status: 404 },
    { what: 'no custom header', headers: { ...good, 'X-Kobu-Request': undefined }, status: 400 },
    { what: 'a form', headers: { ...good, 'Content-Type': 'application/x-www-form-urlencoded' }, status: 400 },
    { what: 'no Origin', headers: { ...good, Origin: undefined }, status: 403 },
    { what: 'a foreign Origin', headers: { ...good, Origin: 'http://elsewhere.example' }, status: 403 },
    { what: 'no user', headers: { ...good, 'X-User': undefined }, status: 407 },
  ];
  for (const c of refusals) {
    const headers = Object.fromEntries(Object.entries(c.headers).filter(([, v]) => v !== undefined));
    assert.equal((await endRequest(k, alice, detached.id, headers)).status, c.status, c.what);
  }
  assert.equal((await request(k, '/sessions/end', { headers: good })).status, 405);
  assert.equal((await request(k, '/sessions/end', { method: 'POST', headers: good, body: '{"id":7}' })).status, 400);
  assert.ok(alive(detached.pid));

  // A detached one, and one shown in a connection, which is told why.
  for (const s of [detached, shown]) {
    const ended = await endRequest(k, alice, s.id);
    assert.deepEqual([ended.status, ended.json()], [200, { ended: s.id }]);
    await waitFor(() => !alive(s.pid), { what: `child ${s.pid} to go` });
  }
  assert.deepEqual([(await shown.client.waitClose()).status, shown.client.reason], [4007, 'the session was ended from the Sessions panel']);
  assert.deepEqual((await request(k, '/sessions', { headers: alice })).json().sessions, []);
  assert.equal((await endRequest(k, alice, detached.id)).status, 404);

  await waitFor(() => auditOf(audit).filter((l) => l.event === 'session_end').length >= 2, { what: 'the ends' });
  const lines = auditOf(audit);
  assert.deepEqual(lines.filter((l) => l.event === 'session_ended_by_owner').map((l) => l.session_id), [detached.id, shown.id]);
  assert.equal(lines.filter((l) => l.event === 'session_end' && l.how === 'owner_ended' && l.ended_by === 'owner').length, 2);
  assert.ok(lines.some((l) => l.event === 'session_end_refused' && l.user === 'bob' && l.reason === 'no such session'));
  const metrics = await (await fetch(`${k.url}/metrics`, { headers: alice })).text();
  assert.match(metrics, /^kobu_owner_actions_total\{action="end",outcome="allowed"\} 2$/m);
  assert.match(metrics, /^kobu_sessions_ended_total\{how="owner_ended"\} 2$/m);
});

test('without authentication the list and open are off, on with --list-anonymous-sessions on loopback only', async (t) => {
  const off = await serve(t, ['-W', '--detach-timeout', '60', '--', 'sh']);
  const s = await started(off, {});
  assert.equal((await request(off, '/token')).headers['x-kobu-sessions'], undefined);
  const listed = await request(off, '/sessions');
  assert.equal(listed.status, 403);
  assert.match(listed.json().error, /needs authentication/);
  const opened = await open(off, { open: { id: s.id } });
  assert.deepEqual([(await opened.waitClose()).status, opened.reason], [4004, 'not allowed']);
  assert.ok(s.client.open);

  const refused = await runKobu(['-p', '0', '--list-anonymous-sessions', '--', 'sh']);
  assert.notEqual(refused.code, 0);
  assert.match(refused.stderr, /--list-anonymous-sessions needs a loopback address/);

  const on = await serve(t, ['-W', '-i', '127.0.0.1', '--list-anonymous-sessions', '-t', 'askResume=false', '--detach-timeout', '60', '--', 'sh']);
  const mine = await started(on, {});
  const listed2 = (await request(on, '/sessions')).json();
  assert.deepEqual([listed2.sessions.map((x) => x.id), listed2.ask_resume], [[mine.id], false]);
  // The Host rule of a loopback server holds for the list too.
  assert.equal((await request(on, '/sessions', { headers: { Host: 'evil.example' } })).status, 403);
  const again = await open(on, { open: { id: mine.id } });
  await waitFor(() => identityOf(again) || again.closeInfo, { what: 'the open' });
  assert.equal(await pidOf(again), mine.pid);
});
