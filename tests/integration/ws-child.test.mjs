// What the child gets from its session (arguments, environment, directory,
// input) and what happens to it when the browser goes away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, connect, startSession, INPUT, RESIZE_TERMINAL } from '../lib/ws.mjs';

// The child prints each of its arguments in angle brackets.
const PRINT_ARGS = ['sh', '-c', 'for a in "$@"; do printf "<%s>" "$a"; done; echo END', 'sh'];

test('URL arguments extend the command only with --url-arg', async (t) => {
  const withArgs = await serve(t, ['-a', ...PRINT_ARGS]);
  const without = await serve(t, PRINT_ARGS);
  const cases = [
    { k: withArgs, query: '?x=1&arg=a%20b&arg=&arg=c', args: '<a b><><c>' },
    { k: withArgs, query: '?arg=a&&arg=b', args: '<a>' },
    { k: withArgs, query: '?arg=a+b;arg=%3C%3E', args: '<a b><<>>' },
    { k: withArgs, query: `?arg=${'y'.repeat(300)}&arg=b`, args: '' },
    { k: withArgs, query: '?argx=1&ARG=2', args: '' },
    { k: withArgs, query: '', args: '' },
    { k: without, query: '?arg=a', args: '' },
  ];
  for (const c of cases) {
    const client = await startSession(c.k, { query: c.query });
    assert.deepEqual(await client.waitClose(), { status: 1000 });
    assert.equal(client.output(), `${c.args}END\r\n`, c.query);
  }
});

test('the child gets TERM, and KOBU_USER from the auth header', async (t) => {
  const env = ['sh', '-c', 'echo "T=$TERM U=${KOBU_USER-unset}"'];
  const cases = [
    { args: [], headers: {}, out: 'T=xterm-256color U=unset' },
    { args: ['-T', 'vt100'], headers: {}, out: 'T=vt100 U=unset' },
    { args: ['-H', 'X-User'], headers: { 'X-User': 'u1' }, out: 'T=xterm-256color U=u1' },
  ];
  for (const c of cases) {
    // The child's TERM replaces the one the server inherited.
    const k = await serve(t, [...c.args, ...env], { env: { TERM: 'dumb' } });
    const client = await startSession(k, { headers: c.headers });
    await client.waitClose();
    assert.equal(client.output(), `${c.out}\r\n`, c.args.join(' '));
  }
});

test('what the service manager tells kobu does not reach the child', async (t) => {
  // LISTEN_PID names another process, so kobu leaves these in its own
  // environment; the child must not see them either way.
  const env = { NOTIFY_SOCKET: '/nonexistent/notify', LISTEN_PID: '1', LISTEN_FDS: '1', LISTEN_FDNAMES: 'x', KOBU_KEEP: 'kept' };
  const k = await serve(t, ['sh', '-c', 'env; echo end-of-env'], { env });
  const client = await startSession(k);
  const out = await client.waitOutput('end-of-env');
  assert.deepEqual(out.split('\r\n').filter((l) => /^(NOTIFY_SOCKET|LISTEN_|KOBU_KEEP)/.test(l)), ['KOBU_KEEP=kept']);
});

test('commands are more likely than kobu to be chosen when memory runs out', async (t) => {
  // kobu's own score as it was started with, and the command's: 500 higher, at most 1000
  for (const [own, expected] of [[0, 500], [800, 1000]]) {
    const k = new Kobu(['-p', '0', 'sh', '-c', 'echo "score:$(cat /proc/$$/oom_score_adj);"']);
    t.after(() => k.stop());
    writeFileSync(`/proc/${k.pid}/oom_score_adj`, String(own));
    await k.ready();
    assert.equal(Number(readFileSync(`/proc/${k.pid}/oom_score_adj`, 'utf8')), own);
    const client = await startSession(k);
    const out = await client.waitOutput(/score:-?\d+;/);
    assert.equal(Number(out.match(/score:(-?\d+);/)[1]), expected, `kobu at ${own}`);
  }
});

test('--cwd sets the child\'s working directory', async (t) => {
  const dir = realpathSync(tempDir());
  const k = await serve(t, ['-w', dir, 'pwd']);
  const client = await startSession(k);
  await client.waitClose();
  assert.equal(client.output(), `${dir}\r\n`);
});

test('input reaches the child only with --writable', async (t) => {
  // The child prints its size on every SIGWINCH, so a resize sent after the
  // input shows where the input's echo would have been.
  const cmd = ['sh', '-c', 'trap "stty size" WINCH; echo ready; while :; do sleep 0.05; done'];
  for (const writable of [false, true]) {
    const k = await serve(t, writable ? ['-W', ...cmd] : cmd);
    const client = await startSession(k);
    await client.waitOutput('ready');
    client.send(INPUT, 'typed-text');
    client.send(RESIZE_TERMINAL, '{"columns":100,"rows":30}');
    const out = await client.waitOutput('30 100');
    assert.equal(out.includes('typed-text'), writable, `writable ${writable}: ${JSON.stringify(out)}`);
    assert.ok(client.open);
  }
});

test('--writable input reaches a cat child', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const client = await startSession(k);
  client.send(INPUT, 'ping-123\r');
  await client.waitOutput(/ping-123\r\n[\s\S]*ping-123\r\n/);
});

test('input before JSON_INIT without a credential ends the connection', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const client = await connect(k);
  client.send(INPUT, 'early');
  assert.deepEqual(await client.waitClose(), { status: null });
  await k.waitLog(/E: session \d+: uv_write: ESRCH \(no such process\)/);
  assert.equal(k.count('started process'), 0);
});

// The child and a grandchild in its process group note each signal they get
// in a file; the child says "ready" once both traps are set. The grandchild
// may also get the SIGHUP that the kernel sends when the child, the session
// leader, exits, so it notes every signal before it ends.
function signalScript(dir) {
  const script = join(dir, 'child.sh');
  writeFileSync(
    script,
    `mark="$1"
sh -c 'got=; trap "echo grandchild-HUP >> $0; got=1" HUP; trap "echo grandchild-TERM >> $0; got=1" TERM; echo > $0.g; while [ -z "$got" ]; do sleep 0.05; done' "$mark" &
trap 'echo child-HUP >> "$mark"; exit 0' HUP
trap 'echo child-TERM >> "$mark"; exit 0' TERM
while [ ! -e "$mark.g" ]; do sleep 0.05; done
echo ready
while :; do sleep 0.05; done
`,
  );
  return script;
}

test('closing the socket sends the configured signal to the child\'s process group', async (t) => {
  const cases = [
    { args: [], sig: 'HUP' },
    { args: ['-s', 'SIGTERM'], sig: 'TERM' },
  ];
  for (const c of cases) {
    const dir = tempDir();
    const mark = join(dir, 'mark');
    const k = await serve(t, [...c.args, 'sh', signalScript(dir), mark]);
    const client = await startSession(k);
    await client.waitOutput('ready');
    const pid = (await k.waitLog(/started process, pid: (\d+)/))[1];
    await client.close();
    await k.waitLog(new RegExp(`N: session \\d+: killing process, pid: ${pid}\\n`));
    await k.waitLog(new RegExp(`process killed with signal \\d+, pid: ${pid}\\n`));
    const marks = () => (existsSync(mark) ? readFileSync(mark, 'utf8').trim().split('\n') : []);
    await waitFor(() => marks().includes(`grandchild-${c.sig}`), { what: () => `grandchild-${c.sig} in ${marks()}` });
    assert.deepEqual(marks().filter((m) => m.startsWith('child-')), [`child-${c.sig}`]);
  }
});

test('output after the socket closed is dropped and the server goes on', async (t) => {
  // The child ignores the close signal, waits for a go file, then prints.
  const dir = tempDir();
  const go = join(dir, 'go');
  // A long close timeout: the child must end by itself, however slow the machine.
  const k = await serve(t, ['-W', '--close-timeout', '600', 'sh', '-c', `trap "" HUP; echo ready; while [ ! -e ${go} ]; do sleep 0.05; done; seq 500; exit 5`]);
  const client = await startSession(k);
  await client.waitOutput('ready');
  const pid = (await k.waitLog(/started process, pid: (\d+)/))[1];
  await client.close();
  await k.waitLog(new RegExp(`killing process, pid: ${pid}\\n`));
  writeFileSync(go, '');
  await k.waitLog(new RegExp(`process killed with signal 0, pid: ${pid}\\n`));
  assert.doesNotMatch(k.log, /write OUTPUT to WS/);
  const next = await startSession(k);
  await next.waitOutput('ready');
});

test('a client that goes away mid-output is a notice, not an error', async (t) => {
  const k = await serve(t, ['sh', '-c', 'echo go; exec yes 0123456789abcdefghijklmnopqrstuvwxyz']);
  // A reset while the output floods fails the writes behind it; the loop
  // is bounded, as the reset may come in before a write now and then.
  for (let i = 0; i < 20 && !/write OUTPUT to WS failed/.test(k.log); i++) {
    const client = await startSession(k);
    await client.waitOutput('go');
    const closes = k.count('WS closed from');
    client.ws._socket.resetAndDestroy();
    await waitFor(() => k.count('WS closed from') > closes, { what: 'the server to see the client go' });
  }
  assert.match(k.log, / N: session \d+: write OUTPUT to WS failed: the client went away \(further failures are counted\)\n/);
  assert.doesNotMatch(k.log, / E: /);
});
