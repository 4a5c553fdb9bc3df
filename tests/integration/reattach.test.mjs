// A session outlives its connection: a client that asks for an identity can
// come back after its connection is gone, from the output offset it has
// drawn, and nobody else can.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, connect, tryConnect, INPUT, OUTPUT, identityOf } from '../lib/ws.mjs';


// A connection of the tty protocol that asks for an identity (and resumes
// one when `resume` is given). It records the close reason besides the
// status, and counts the output it has drawn as the page does.
async function open(k, { resume, resumable = true, columns = 80, rows = 24, headers = {}, origin, query, token } = {}) {
  const client = await connect(k, { headers, origin, query });
  client.reason = null;
  client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
  const init = { columns, rows };
  if (token) init.AuthToken = token;
  if (resumable) init.resumable = true;
  if (resume) init.resume = resume;
  client.ws.send(Buffer.from(JSON.stringify(init)), { binary: true });
  return client;
}

function drawn(client) {
  return Buffer.concat(client.payloads(OUTPUT));
}

async function waitIdentity(client) {
  await waitFor(() => identityOf(client) || client.closeInfo, { what: 'the identity message' });
  const id = identityOf(client);
  assert.ok(id, `no identity; closed with ${JSON.stringify(client.closeInfo)} ${client.reason}`);
  return id;
}

async function waitDrawn(client, re) {
  return waitFor(() => re.test(drawn(client).toString('latin1')), {
    what: () => `output ${re}; got ${JSON.stringify(drawn(client).toString('latin1').slice(-300))}`,
  });
}

// The offset the page has drawn up to.
function offsetOf(client) {
  return identityOf(client).offset + drawn(client).length;
}

// Cuts the connection as a lost network does: no close frame.
async function cut(k, client, sessionNumberLog = /detached, kept for/) {
  const from = k.log.length;
  await client.terminate();
  await k.waitLog(sessionNumberLog, { from });
}

async function refusedWith(k, resume, options = {}) {
  const client = await open(k, { resume, ...options });
  const info = await client.waitClose();
  return { status: info.status, reason: client.reason, identity: identityOf(client) };
}

test('a reattach gets exactly the bytes after its offset, from the same shell', async (t) => {
  const k = await serve(t, ['-W', '--detach-timeout', '60', '--', 'sh']);
  const first = await open(k);
  const id = await waitIdentity(first);
  assert.match(id.id, /^[0-9a-f]{32}\.[A-Za-z0-9._:-]+:\d+$/);
  assert.match(id.secret, /^[A-Za-z0-9_-]{22}$/);
  // a new session sends no history again: all of its output is live
  assert.deepEqual([id.offset, id.live, id.timeout], [0, 0, 60]);
  first.send(INPUT, 'echo pid=$$\r');
  await waitDrawn(first, /pid=(\d+)\r\n/);
  const pid = /pid=(\d+)\r\n/.exec(drawn(first).toString())[1];
  const full = drawn(first);
  await cut(k, first);

  // Each reattach takes the secret the previous one got; the offsets run
  // from the page's own to the start of the output.
  let secret = id.secret;
  for (const back of [0, 10, full.length]) {
    const offset = full.length - back;
    const client = await open(k, { resume: { id: id.id, secret, offset } });
    const got = await waitIdentity(client);
    assert.equal(got.id, id.id);
    assert.notEqual(got.secret, secret);
    assert.equal(got.offset, offset);
    if (back > 0) await waitFor(() => drawn(client).length >= back, { what: `${back} bytes of replay` });
    assert.deepEqual(drawn(client).subarray(0, back), full.subarray(offset), `from offset ${offset}`);
    // the shell is idle: what comes is the history up to where live output starts
    assert.ok(got.live >= full.length, `live from ${got.live}`);
    await waitFor(() => drawn(client).length === got.live - offset, { what: `the history up to ${got.live}` });
    secret = got.secret;
    await cut(k, client);
  }
  const last = await open(k, { resume: { id: id.id, secret, offset: full.length } });
  await waitIdentity(last);
  last.send(INPUT, 'echo again=$$\r');
  await waitDrawn(last, /again=\d+\r\n/);
  assert.equal(/again=(\d+)\r\n/.exec(drawn(last).toString())[1], pid);
  assert.equal(k.count('started process'), 1);
});

test('under a flood of lines, a cut connection or a second tab resumes with every line once and in order', async (t) => {
  const lines = 60000;
  for (const how of ['cut', 'take over']) {
    const k = await serve(t, ['--detach-timeout', '60', '--', 'sh', '-c', `seq 1 ${lines}; echo flood-done; exec sleep 600`]);
    const first = await open(k);
    const id = await waitIdentity(first);
    await waitFor(() => drawn(first).length > 1000, { what: 'the first lines' });
    if (how === 'cut') await cut(k, first);
    // What the first page had drawn when the second asked: it goes on
    // receiving until it is told the session is gone.
    const offset = offsetOf(first);
    const before = drawn(first).subarray(0, offset);
    const second = await open(k, { resume: { id: id.id, secret: id.secret, offset } });
    await waitDrawn(second, /flood-done\r\n/);
    assert.equal(identityOf(second).offset, offset, how);
    const text = Buffer.concat([before, drawn(second)]).toString();
    assert.equal(text, `${Array.from({ length: lines }, (_, i) => i + 1).join('\r\n')}\r\nflood-done\r\n`, how);
    if (how === 'take over') assert.equal((await first.waitClose()).status, 4003);
  }
});

test('past the history a reattach gets a reset, the modes and the pen, a clean cut and a redraw', async (t) => {
  const dir = tempDir('kobu-reattach-');
  const script = join(dir, 'screen.sh');
  writeFileSync(
    script,
    `printf '\\033[?1049h\\033[?2004h\\033[?1h\\033[1;44min-alt\\n'
trap 'echo "winch $(stty size)"' WINCH
while [ ! -e ${dir}/go ]; do sleep 0.05; done
seq 1 40000
printf 'flood-done\\n'
touch ${dir}/done
while :; do sleep 0.05; done
`,
  );
  const k = await serve(t, ['--detach-timeout', '60', '--scrollback-bytes', '65536', '--', 'bash', script]);
  const first = await open(k, { rows: 30 });
  const id = await waitIdentity(first);
  await waitDrawn(first, /in-alt/);
  await cut(k, first);
  writeFileSync(join(dir, 'go'), '');
  await waitFor(() => existsSync(join(dir, 'done')), { what: 'the output while detached' });

  const second = await open(k, { rows: 30, resume: { id: id.id, secret: id.secret, offset: offsetOf(first) } });
  const got = await waitIdentity(second);
  await waitDrawn(second, /flood-done\r\n[^]*winch 30 80/);
  const text = drawn(second).toString('latin1');
  assert.ok(text.startsWith('\x1bc'), `no reset first: ${JSON.stringify(text.slice(0, 80))}`);
  // The prelude and the (possibly partial) first line of the history.
  const [head, line] = text.split('\r\n');
  // (the pen too: the flood is drawn bold on blue, as it was)
  for (const mode of ['\x1b[?1049h', '\x1b[?2004h', '\x1b[?1h', '\x1b[0;1;44m']) assert.ok(head.includes(mode), JSON.stringify(head));
  // The history holds only the last lines; the page's count stays exact,
  // so the next reattach from it is in the history again.
  assert.ok(Number(line) > 30000, `history from line ${line}`);
  assert.match(text, /\r\n40000\r\nflood-done\r\n/);
  await cut(k, second);
  const third = await open(k, { rows: 30, resume: { id: id.id, secret: got.secret, offset: offsetOf(second) } });
  const again = await waitIdentity(third);
  assert.equal(again.offset, offsetOf(second));
});

test('reattaches are refused for the wrong secret, a used one, another user, another origin, an unknown id', async (t) => {
  const dir = tempDir('kobu-reattach-');
  const audit = join(dir, 'audit.log');
  const k = await serve(t, ['-W', '-H', 'X-User', '--detach-timeout', '60', '--audit-log', audit, '--metrics', '--', 'sh']);
  const alice = { 'X-User': 'alice' };
  const first = await open(k, { headers: alice });
  const id = await waitIdentity(first);
  await cut(k, first);
  const second = await open(k, { headers: alice, resume: { id: id.id, secret: id.secret, offset: 0 } });
  const now = await waitIdentity(second);

  const cases = [
    { what: 'a used secret', resume: { id: id.id, secret: id.secret, offset: 0 }, reason: 'not allowed' },
    { what: 'a wrong secret', resume: { id: id.id, secret: 'A'.repeat(22), offset: 0 }, reason: 'not allowed' },
    { what: 'another user', headers: { 'X-User': 'bob' }, resume: { id: id.id, secret: now.secret, offset: 0 }, reason: 'not allowed' },
    { what: 'an unknown id', resume: { id: `${'0'.repeat(32)}.elsewhere`, secret: now.secret, offset: 0 }, reason: 'no such session' },
  ];
  for (const c of cases) {
    const r = await refusedWith(k, c.resume, { headers: c.headers ?? alice });
    assert.deepEqual(r, { status: 4004, reason: c.reason, identity: null }, c.what);
  }
  const cross = await tryConnect(k, { headers: alice, origin: 'http://elsewhere.example' });
  assert.ok(cross.refused && !cross.client);
  // The session went on with its rightful page through all of it.
  assert.ok(second.open);
  second.send(INPUT, 'echo still-here\r');
  await waitDrawn(second, /still-here\r\n/);

  // The log is written in the background and the refused connections end
  // on the server a little after their clients saw the close.
  const events = () => readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  await waitFor(() => events().filter((l) => l.event === 'session_end').length === 4, { what: 'the refused connections to end' });
  const lines = events();
  const refused = lines.filter((l) => l.event === 'reattach_refused').map((l) => l.reason);
  assert.deepEqual(refused, ['not_allowed', 'not_allowed', 'not_allowed', 'no_such_session']);
  assert.equal(lines.filter((l) => l.event === 'session_detached' && l.session_id === id.id).length, 1);
  assert.equal(lines.filter((l) => l.event === 'session_reattached' && l.user === 'alice').length, 1);
  const metrics = await (await fetch(`${k.url}/metrics`, { headers: alice })).text();
  assert.match(metrics, /^kobu_reattaches_total 1$/m);
  assert.match(metrics, /^kobu_reattach_refusals_total\{reason="not_allowed"\} 3$/m);
  assert.match(metrics, /^kobu_sessions_open 1$/m);
  assert.match(metrics, /^kobu_sessions_detached 0$/m);
  // A refused reattach is a refusal and nothing else: the two admitted are
  // the first page and its reattach, and nothing has ended.
  assert.match(metrics, /^kobu_sessions_admitted_total 2$/m);
  assert.match(metrics, /^kobu_sessions_attached 1$/m);
  assert.match(metrics, /^kobu_sessions_ended_total\{how="error"\} 0$/m);
  assert.match(metrics, /^kobu_session_duration_seconds_count 0$/m);
});

test('a resume or join of the wrong shape is refused, never a new shell; an id or secret is all of its bytes', async (t) => {
  const k = await serve(t, ['-W', '--share', '--detach-timeout', '60', '--metrics', '--', 'sh']);
  const first = await open(k);
  const id = await waitIdentity(first);
  await cut(k, first);
  const shapes = [
    { resume: 'x' }, { resume: 7 }, { resume: null }, { resume: [] }, { resume: [id.id, id.secret] },
    { resume: { id: 7, secret: id.secret } }, { resume: { id: id.id } }, { resume: { id: id.id, secret: null } },
    { resume: { id: id.id, secret: id.secret, offset: 'x' } }, { resume: { id: id.id, secret: id.secret, offset: -1 } },
    { resume: { id: id.id, secret: id.secret, offset: 1.5 } },
    { join: 'x' }, { join: 0 }, { join: null }, { join: [] }, { join: { id: id.id, role: 'view' } },
    { join: { id: id.id, role: ['view'], secret: 'x' } },
  ];
  for (const shape of shapes) {
    const client = await connect(k);
    client.reason = null;
    client.ws.on('close', (_code, reason) => (client.reason = reason.toString()));
    client.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resumable: true, ...shape })), { binary: true });
    const info = await client.waitClose();
    assert.deepEqual([info.status, client.reason, identityOf(client)], [4004, 'malformed request', null], JSON.stringify(shape));
  }
  // The id or the secret followed by a NUL byte and more is another id or
  // secret, not the one before the NUL.
  assert.equal((await refusedWith(k, { id: `${id.id}\u0000junk`, secret: id.secret, offset: 0 })).reason, 'no such session');
  assert.equal((await refusedWith(k, { id: id.id, secret: `${id.secret}\u0000junk`, offset: 0 })).reason, 'not allowed');
  const metrics = await (await fetch(`${k.url}/metrics`)).text();
  assert.match(metrics, /^kobu_sessions_started_total 1$/m, 'no command started but the first');
  assert.match(metrics, new RegExp(`^kobu_reattach_refusals_total\\{reason="malformed"\\} ${shapes.length}$`, 'm'));
  assert.equal(k.count('started process'), 1);
  // The session is still there for its page.
  const back = await open(k, { resume: { id: id.id, secret: id.secret, offset: 0 } });
  await waitIdentity(back);
});

test('a peer that keeps guessing secrets is slowed down; unknown ids are not counted', async (t) => {
  const k = await serve(t, ['--detach-timeout', '60', '--', 'sh']);
  const first = await open(k);
  const id = await waitIdentity(first);
  await cut(k, first);
  // Behind a load balancer every page of an instance that went away asks
  // for an id nobody here knows, all from the balancer's address.
  for (let i = 0; i < 8; i++) {
    assert.equal((await refusedWith(k, { id: `${i}.gone`, secret: 'x', offset: 0 })).reason, 'no such session');
  }
  const reasons = [];
  // Each failure from the fifth on makes the peer wait longer, so within a
  // few attempts one comes inside the wait, however slow the machine.
  for (let i = 0; i < 14 && !reasons.includes('too many attempts'); i++)
    reasons.push((await refusedWith(k, { id: id.id, secret: 'A'.repeat(22), offset: 0 })).reason);
  assert.deepEqual(reasons.slice(0, 5), Array(5).fill('not allowed'));
  assert.equal(reasons.at(-1), 'too many attempts');
});

test('a detached session that is not resumed in time ends, and its child gets the close signal', async (t) => {
  const dir = tempDir('kobu-reattach-');
  const mark = join(dir, 'hup');
  const k = await serve(t, ['--detach-timeout', '1', '--', 'sh', '-c', `trap 'echo > ${mark}; exit 0' HUP; echo ready; while :; do sleep 0.05; done`]);
  const first = await open(k);
  const id = await waitIdentity(first);
  await waitDrawn(first, /ready/);
  await cut(k, first);
  await k.waitLog(/ending the detached session: detach_timeout/);
  await waitFor(() => existsSync(mark), { what: 'the child to get SIGHUP' });
  const r = await refusedWith(k, { id: id.id, secret: id.secret, offset: 0 });
  assert.deepEqual([r.status, r.reason], [4004, 'session expired']);
});

test('a second attach takes the session over and the first is told why', async (t) => {
  const k = await serve(t, ['-W', '--detach-timeout', '60', '--', 'sh']);
  const first = await open(k);
  const id = await waitIdentity(first);
  // The page names the instance in the URL for a load balancer; kobu pays
  // it no attention.
  const instance = encodeURIComponent(id.id.slice(id.id.indexOf('.') + 1));
  const second = await open(k, { query: `?instance=${instance}`, resume: { id: id.id, secret: id.secret, offset: offsetOf(first) } });
  await waitIdentity(second);
  assert.deepEqual(await first.waitClose(), { status: 4003 });
  assert.equal(first.reason, 'this session was opened in another tab or window');
  second.send(INPUT, 'echo mine\r');
  await waitDrawn(second, /mine\r\n/);
});

test('sessions end with their connection unless resumable, timed, and not ended on purpose', async (t) => {
  const off = await serve(t, ['--detach-timeout', '0', '--', 'sh']);
  const on = await serve(t, ['--detach-timeout', '60', '--', 'sh']);
  const cases = [
    { what: 'timeout 0', k: off, resumable: true, end: (c) => c.terminate() },
    { what: 'not resumable', k: on, resumable: false, end: (c) => c.terminate() },
    { what: 'the page ended it', k: on, resumable: true, end: (c) => { c.ws.close(1000, 'end'); return c.waitClose(); } },
  ];
  for (const c of cases) {
    const from = c.k.log.length;
    const client = await open(c.k, { resumable: c.resumable });
    await waitFor(() => client.payloads(OUTPUT).length > 0, { what: 'the prompt' });
    assert.equal(identityOf(client) !== null, c.what === 'the page ended it', c.what);
    await c.end(client);
    await c.k.waitLog(/process killed with signal/, { from });
    assert.ok(!c.k.log.slice(from).includes('detached, kept'), c.what);
  }
});

test('over a user\'s detach cap their oldest detached session ends, and its page is told it was evicted', async (t) => {
  const k = await serve(t, ['-H', 'X-User', '--detach-timeout', '60', '--max-detached-per-user', '2', '--', 'sh']);
  const alice = { 'X-User': 'alice' };
  const ids = [];
  for (let i = 0; i < 3; i++) {
    const client = await open(k, { headers: alice });
    ids.push(await waitIdentity(client));
    await cut(k, client);
  }
  await k.waitLog(/ending the detached session: detach_limit/);
  assert.equal(k.count('detach_limit'), 1);
  const gone = await refusedWith(k, { id: ids[0].id, secret: ids[0].secret, offset: 0 }, { headers: alice });
  assert.deepEqual([gone.status, gone.reason], [4004, 'session evicted']);
  for (const id of ids.slice(1)) {
    const client = await open(k, { headers: alice, resume: { id: id.id, secret: id.secret, offset: 0 } });
    await waitIdentity(client);
  }
});

// A balancer that restarts cuts every page behind it at once. Without
// authentication, or with the one Basic credential, nobody can be told
// apart, so the per-user cap does not apply and every page comes back.
test('sixty pages cut at once all resume with the default caps, anonymous or with the one credential', async (t) => {
  const token = Buffer.from('alice:s3cret').toString('base64');
  const cases = [
    { what: 'anonymous', args: [], headers: {} },
    { what: 'one credential', args: ['-c', 'alice:s3cret'], headers: { Authorization: `Basic ${token}` }, token },
  ];
  for (const c of cases) {
    const k = await serve(t, ['-W', ...c.args, '--detach-timeout', '60', '--', 'sh']);
    const pages = 60;
    const clients = await Promise.all(Array.from({ length: pages }, () => open(k, { headers: c.headers, token: c.token })));
    const ids = await Promise.all(clients.map(waitIdentity));
    await Promise.all(clients.map((client) => client.terminate()));
    await waitFor(() => k.count('detached, kept for') >= pages, { what: 'every session to detach' });
    const back = await Promise.all(ids.map((id) =>
      open(k, { headers: c.headers, token: c.token, resume: { id: id.id, secret: id.secret, offset: 0 } }).then(waitIdentity)));
    assert.equal(back.length, pages, c.what);
    assert.equal(k.count('detach_limit'), 0, c.what);
    // Each one is the same shell as before.
    const last = await open(k, { headers: c.headers, token: c.token, resume: { id: back[0].id, secret: back[0].secret, offset: 0 } });
    last.send(INPUT, 'echo "again=$((6 * 7))"\r');
    await waitDrawn(last, /again=42/);
  }
});

test('detach options are range-checked', async (t) => {
  const cases = [
    { args: ['--scrollback-bytes', '65535'], message: /invalid scrollback bytes: 65535/ },
    { args: ['--scrollback-bytes', `${2 ** 30 + 1}`], message: /invalid scrollback bytes/ },
    { args: ['--max-detached', '0'], message: /invalid max detached: 0/ },
    { args: ['--instance', 'a b'], message: /invalid instance name: a b/ },
    { args: ['--instance', 'x'.repeat(64)], message: /invalid instance name/ },
    { args: ['--detach-timeout', '-1'], message: /detach-timeout/ },
  ];
  for (const c of cases) {
    const r = await runKobu(['-p', '0', ...c.args, 'true']);
    assert.notEqual(r.code, 0, c.args.join(' '));
    assert.match(r.stderr, c.message);
  }
  const k = await serve(t, ['--detach-timeout', '60', '--instance', 'east-1.example:7681', '--', 'sh']);
  const id = await waitIdentity(await open(k));
  assert.match(id.id, /^[0-9a-f]{32}\.east-1\.example:7681$/);
});

test('lifetimes run on while detached: idle limit, and a drain that ends the detached sessions with it', async (t) => {
  const idle = await serve(t, ['--detach-timeout', '60', '--idle-timeout', '1', '--', 'sh']);
  const client = await open(idle);
  await waitIdentity(client);
  await cut(idle, client);
  await idle.waitLog(/ending the detached session: idle/);

  const draining = await serve(t, ['--detach-timeout', '60', '--drain-timeout', '2', '--', 'sh']);
  const kept = await open(draining);
  await waitIdentity(kept);
  await cut(draining, kept);
  draining.proc.kill('SIGTERM');
  // The detached session counts as open: the drain waits for it, then ends it.
  await draining.waitLog(/draining: 1 session\(s\) open/);
  await draining.waitLog(/ending the detached session: shutdown/);
  assert.deepEqual(await draining.exit(), { code: 0, signal: null });
  assert.ok(!/Sanitizer|runtime error:/.test(draining.log));
});

test('--once and --exit-no-conn count sessions: a reload does not end kobu, the end of the session does', async (t) => {
  for (const flag of ['--once', '--exit-no-conn']) {
    const k = await serve(t, [flag, '-W', '--detach-timeout', '60', '--', 'sh']);
    const first = await open(k);
    const id = await waitIdentity(first);
    await cut(k, first);
    const second = await open(k, { resume: { id: id.id, secret: id.secret, offset: offsetOf(first) } });
    await waitIdentity(second);
    assert.equal(k.exited, null, flag);
    second.send(INPUT, 'exit\r');
    assert.deepEqual(await k.exit(), { code: 0, signal: null }, flag);
  }
});

test('a session is recorded in one file across its reattaches', async (t) => {
  const dir = tempDir('kobu-reattach-');
  const k = await serve(t, ['-W', '--detach-timeout', '60', '--record-dir', dir, '--', 'sh']);
  const first = await open(k);
  const id = await waitIdentity(first);
  first.send(INPUT, 'echo before-$((6*7))\r');
  await waitDrawn(first, /before-42\r\n/);
  await cut(k, first);
  // From the start: the second page gets everything again.
  const second = await open(k, { resume: { id: id.id, secret: id.secret, offset: 0 } });
  await waitIdentity(second);
  await waitDrawn(second, /before-42\r\n/);
  second.send(INPUT, 'echo after-$((6*7)); exit\r');
  await second.waitClose();
  await k.waitLog(/WS closed/);
  await k.stopClean();
  const files = readdirSync(dir).filter((n) => n.endsWith('.cast'));
  assert.equal(files.length, 1);
  const output = readFileSync(join(dir, files[0]), 'utf8').split('\n').slice(1).filter(Boolean)
    .map((l) => JSON.parse(l)).filter((e) => e[1] === 'o').map((e) => e[2]).join('');
  // Each byte once: the replay to the second page is not recorded again.
  assert.equal(output.match(/before-42\r\n/g).length, 1);
  assert.equal(output.match(/after-42\r\n/g).length, 1);
});
