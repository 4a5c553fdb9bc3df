// Every child ends with its session, whatever it does, and nothing a child
// or a keystroke does can end the server. Real children, real signals; every
// "gone" is looked up in /proc.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, realpathSync, rmdirSync } from 'node:fs';
import { Kobu, KOBU_BIN, runKobu, tempDir, waitFor, within } from '../lib/kobu.mjs';
import { connect, serve, startSession, INPUT } from '../lib/ws.mjs';
import { EVAL, liveInGroup, procState, query, readyPid, STUBBORN } from '../lib/proc.mjs';

// A client frame (fin set, masked with a zero key, which leaves the payload
// as it is) of a payload shorter than 126 bytes.
function maskedFrame(opcode, payload) {
  return Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | payload.length, 0, 0, 0, 0]), payload]);
}

async function waitGroupGone(k, pid, what) {
  await waitFor(() => liveInGroup(pid).length === 0, {
    timeout: 30000,
    what: `group ${pid} (${what}) to end, still alive: ${liveInGroup(pid)}; log tail:\n${k.log.slice(-1500)}`,
  });
}

test('after the browser leaves, every child and its whole group are gone', async (t) => {
  const k = await serve(t, ['--close-timeout', '1', ...EVAL]);
  const cases = Object.entries(STUBBORN).map(async ([name, script]) => {
    const client = await startSession(k, { query: query(script) });
    const pid = await readyPid(client);
    if (name === 'stopped itself') await waitFor(() => procState(pid) === 'T', { what: `${pid} to stop` });
    await client.close();
    await waitGroupGone(k, pid, name);
    await k.waitLog(new RegExp(`process killed with signal \\d+, pid: ${pid}\\n`));
    // Reaped by kobu: not even a zombie is left.
    await waitFor(() => procState(pid) === null, { what: `${pid} (${name}) to be reaped: ${procState(pid)}` });
  });
  await Promise.all(cases);
  // Only the one that ignores the hang-up needed SIGKILL for the child itself.
  assert.match(k.log, /process killed with signal 9, pid: \d+\n/);
});

test('sessions closed as their child starts leave no child behind', async (t) => {
  // The close timeout is long, so only the close signal itself can end them
  // within the wait: it must reach a child that has no group of its own yet.
  const k = await serve(t, ['--close-timeout', '600', 'sleep', '600']);
  // JSON_INIT and the close frame leave in one write, so kobu reads both at
  // once: the close comes while the new child has not run at all.
  const quickCycle = async () => {
    const client = await connect(k);
    const init = Buffer.from(JSON.stringify({ columns: 80, rows: 24 }));
    client.ws._socket.write(Buffer.concat([maskedFrame(0x2, init), maskedFrame(0x8, Buffer.from([0x03, 0xe8]))]));
    await client.terminate();
  };
  // Several clients at once keep the machine busy, which makes forks slow.
  for (let round = 0; round < 10; round++) await Promise.all(Array.from({ length: 8 }, quickCycle));
  await waitFor(() => k.count('WS closed from') === 80, {
    what: `all 80 sessions to close (${k.count('WS closed from')})`,
  });
  const pids = [...k.log.matchAll(/started process, pid: (\d+)/g)].map((m) => Number(m[1]));
  for (const pid of pids) await waitGroupGone(k, pid, 'closed at start');
  await waitFor(() => k.children().length === 0, { what: `no children left: ${JSON.stringify(k.children())}` });
  assert.equal(k.count('sending SIGKILL'), 0, 'the close signal alone ended them');
});

test('Ctrl-C typed as sessions open never stops the server', async (t) => {
  const k = await serve(t, ['-W', 'sh', '-c', 'echo ready; exec sleep 600']);
  const ctrlC = async () => {
    const client = await connect(k);
    client.init();
    client.send(INPUT, '\x03');
    client.send(INPUT, '\x03');
    // A Ctrl-C that came before the terminal had its foreground group is
    // lost, and the child then prints its line instead of ending.
    await waitFor(() => client.closeInfo || client.output().includes('ready'), { what: 'the child to end or run' });
    await client.terminate();
  };
  for (let round = 0; round < 10; round++) await Promise.all(Array.from({ length: 4 }, ctrlC));
  assert.equal(k.exited, null, `kobu ended: ${k.log.slice(-2000)}`);
  assert.doesNotMatch(k.log, /received signal/);
  const client = await startSession(k);
  await client.waitOutput('ready');
});

test('SIGTERM with stubborn sessions ends in order, leaving no child and no zombie', async (t) => {
  const k = await serve(t, ['--close-timeout', '1', ...EVAL]);
  const clients = [];
  for (let i = 0; i < 3; i++) {
    for (const [name, script] of Object.entries(STUBBORN)) {
      const client = await startSession(k, { query: query(script) });
      const pid = await readyPid(client);
      if (name === 'stopped itself') await waitFor(() => procState(pid) === 'T', { what: `${pid} to stop` });
      clients.push({ pid, name });
    }
  }
  await k.stopClean('SIGTERM');
  assert.match(k.log, /sending SIGKILL to process group/);
  for (const { pid, name } of clients) {
    assert.deepEqual(liveInGroup(pid), [], `${name}: group ${pid} left alive`);
    assert.equal(procState(pid), null, `${name}: ${pid} left unreaped`);
  }
});

test('the third SIGTERM kills every command left before kobu exits with status 1', async (t) => {
  const k = new Kobu(['--drain-timeout', '600', '--close-timeout', '600', ...EVAL]);
  t.after(() => k.stop('SIGKILL'));
  await k.ready();
  const deaf = ['ignores the hang-up', 'background grandchild holding the terminal'];
  const pids = [];
  for (const name of deaf) pids.push(await readyPid(await startSession(k, { query: query(STUBBORN[name]) })));
  k.proc.kill('SIGTERM');
  await k.waitLog(/end the remaining sessions now/);
  k.proc.kill('SIGTERM');
  await k.waitLog(/send \^C to force exit/);
  // the close signal went out and is ignored; the grace is long
  for (const pid of pids) assert.notDeepEqual(liveInGroup(pid), [], `group ${pid} is still running`);
  assert.equal((await k.stop('SIGTERM')).code, 1);
  for (const [i, pid] of pids.entries()) await waitGroupGone(k, pid, deaf[i]);
});

test('SIGHUP stops kobu in order, unless it was started with SIGHUP ignored', async (t) => {
  // in order: the session is closed, its command ended and reaped, the
  // stop announced, status 0
  const k = new Kobu(['--audit-log', '-', ...EVAL]);
  t.after(() => k.stop('SIGKILL'));
  await k.ready();
  const client = await startSession(k, { query: query(STUBBORN.plain) });
  const pid = await readyPid(client);
  assert.equal((await k.stop('SIGHUP')).code, 0, k.log);
  assert.match(k.log, /received signal: SIGHUP \(1\)/);
  assert.match(k.log, /"event":"server_stop"/);
  assert.equal((await client.waitClose()).status, 1001);
  assert.deepEqual(liveInGroup(pid), []);
  assert.equal(procState(pid), null, `${pid} left unreaped`);

  // as nohup starts it: the hang-up stays ignored
  const proc = spawn('sh', ['-c', 'trap "" HUP; exec "$0" "$@"', KOBU_BIN, '-p', '0', 'cat'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  proc.stdout.on('data', (d) => (log += d));
  const exited = new Promise((r) => proc.on('exit', (code) => r(code)));
  t.after(() => proc.kill('SIGKILL'));
  await waitFor(() => / Listening on port/.test(log), { what: () => `start-up: ${log}` });
  const sigIgn = BigInt(`0x${/SigIgn:\s+([0-9a-f]+)/.exec(readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]}`);
  assert.equal(sigIgn & 1n, 1n, 'SIGHUP is still ignored');
  // sent first, a watched hang-up would be logged before the interrupt ends kobu
  proc.kill('SIGHUP');
  proc.kill('SIGINT');
  assert.equal(await within(exited, 30000, 'kobu to exit'), 0, log);
  assert.doesNotMatch(log, /received signal: SIGHUP/);
  assert.match(log, /received signal: SIGINT/);
});

test('a descriptor open in kobu\'s own process does not reach the child', async (t) => {
  // Descriptor 100, past a gap of closed ones, without close-on-exec.
  const stdio = ['ignore', 'pipe', 'pipe', ...Array(97).fill('ignore'), 'pipe'];
  const proc = spawn(KOBU_BIN, ['-p', '0', 'sh', '-c', 'ls /proc/$$/fd'], { stdio });
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => proc.kill('SIGKILL'));
  const port = Number((await waitFor(() => log.match(/ Listening on port: (\d+)/), { what: `listening; log:\n${log}` }))[1]);
  assert.ok(readdirSync(`/proc/${proc.pid}/fd`).includes('100'), 'kobu holds descriptor 100');
  const client = await startSession({ wsUrl: `ws://127.0.0.1:${port}` });
  await client.waitClose();
  assert.deepEqual(client.output().trim().split(/\s+/), ['0', '1', '2']);
  proc.kill('SIGINT');
  const { code } = await exited;
  assert.equal(code, 0, log);
});

test('--cwd that cannot be entered: refused at start-up, reported by the session later', async (t) => {
  const dir = tempDir();
  for (const bad of [`${dir}/missing`, '/dev/null']) {
    const { code, stderr } = await runKobu(['-w', bad, 'sh']);
    assert.equal(code, 1, stderr);
    assert.equal(stderr.trim().split('\n').length, 1, stderr);
    assert.ok(stderr.includes(bad) && !/Listening/.test(stderr), stderr);
  }

  const gone = realpathSync(tempDir());
  const k = await serve(t, ['-w', gone, 'pwd']);
  rmdirSync(gone);
  const client = await startSession(k);
  assert.deepEqual(await client.waitClose(), { status: 1006 });
  assert.match(client.output(), /^chdir failed: No such file or directory\r\n$/);
});
