// The order of a session: the title and the preferences, then every byte of
// the child's output, then the close with the child's status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import { waitFor } from '../lib/kobu.mjs';
import { serve, connect, startSession, INPUT, OUTPUT_RECEIVED, RESIZE_TERMINAL } from '../lib/ws.mjs';

test('the title and the typed preferences come before any output', async (t) => {
  const k = await serve(t, ['-t', 'fontSize=20', '-t', 'x=null', '-t', 'a=b=c', 'sh', '-c', 'echo out-$((6*7))']);
  const client = await connect(k);
  client.init();
  assert.deepEqual(await client.waitClose(), { status: 1000 });
  const [title, prefs, ...output] = client.messages;
  assert.equal(title.toString(), `1sh -c echo out-$((6*7)) (${hostname()})`);
  assert.equal(prefs[0], 0x32);
  assert.deepEqual(JSON.parse(prefs.subarray(1).toString()), { fontSize: 20, x: 'null', a: 'b' });
  assert.ok(output.length > 0 && output.every((m) => m[0] === 0x30), 'only OUTPUT follows');
  assert.match(client.output(), /out-42/);
});

test('a long title and long preferences are sent whole', async (t) => {
  const long = 'x'.repeat(6000);
  const k = await serve(t, ['-t', `long=${long}`, 'sh', '-c', `: ${long}`]);
  const client = await connect(k);
  client.init();
  assert.deepEqual(await client.waitClose(), { status: 1000 });
  assert.equal(client.messages[0].toString(), `1sh -c : ${long} (${hostname()})`);
  assert.deepEqual(JSON.parse(client.messages[1].subarray(1).toString()), { long });
});

test('the terminal size follows JSON_INIT and RESIZE_TERMINAL', async (t) => {
  // The child prints its size, waits for a line, and prints it again.
  const k = await serve(t, ['-W', 'sh', '-c', 'stty size; read x; stty size']);
  const cases = [
    { name: 'JSON_INIT 120x40', init: { columns: 120, rows: 40 }, sizes: ['40 120', '40 120'] },
    { name: 'JSON_INIT columns 0 keeps 80', init: { columns: 0, rows: 50 }, sizes: ['50 80', '50 80'] },
    { name: 'RESIZE_TERMINAL applies', init: {}, resize: '{"columns":100,"rows":30}', sizes: ['24 80', '30 100'] },
    { name: 'RESIZE_TERMINAL invalid JSON', init: { columns: 90, rows: 30 }, resize: '{"columns":100', sizes: ['30 90', '30 90'] },
    { name: 'RESIZE_TERMINAL with a 0 member', init: {}, resize: '{"columns":0,"rows":33}', sizes: ['24 80', '24 80'] },
    // sizes are clamped to 4096, never wrapped round into 16 bits
    { name: 'JSON_INIT too large', init: { columns: 100000, rows: 70000 }, sizes: ['4096 4096', '4096 4096'] },
    { name: 'RESIZE_TERMINAL too large', init: {}, resize: '{"columns":65537,"rows":1e12}', sizes: ['24 80', '4096 4096'] },
    { name: 'RESIZE_TERMINAL negative', init: {}, resize: '{"columns":-1,"rows":30}', sizes: ['24 80', '24 80'] },
  ];
  for (const c of cases) {
    const client = await startSession(k, { init: c.init });
    await client.waitOutput(/\d+ \d+/);
    if (c.resize !== undefined) client.send(RESIZE_TERMINAL, c.resize);
    client.send(INPUT, '\r');
    assert.deepEqual(await client.waitClose(), { status: 1000 }, c.name);
    assert.deepEqual(client.output().match(/\d+ \d+/g), c.sizes, c.name);
  }
});

test('every byte of a command that prints and exits at once arrives before the close', async (t) => {
  const k = await serve(t, ['seq', '100000']);
  const client = await startSession(k);
  assert.deepEqual(await client.waitClose(), { status: 1000 });
  const lines = client.output().split('\r\n');
  assert.equal(lines.pop(), '');
  assert.equal(lines.length, 100000);
  lines.forEach((line, i) => assert.equal(line, String(i + 1)));
});

test('the close status tells a clean exit from any other end', async (t) => {
  const cases = [
    { cmd: ['true'], status: 1000 },
    { cmd: ['sh', '-c', 'echo hi; exit 0'], output: /^hi\r\n$/, status: 1000 },
    { cmd: ['sh', '-c', 'echo hi; exit 3'], output: /^hi\r\n$/, status: 1006 },
    { cmd: ['sh', '-c', 'echo bye; kill -9 $$'], output: /^bye\r\n$/, status: 1006 },
    { cmd: ['kobu-no-such-command'], output: /execvp failed\r?\n: No such file or directory/, status: 1006 },
  ];
  for (const c of cases) {
    const k = await serve(t, c.cmd);
    const client = await startSession(k);
    assert.deepEqual(await client.waitClose(), { status: c.status }, c.cmd.join(' '));
    if (c.output) assert.match(client.output(), c.output, c.cmd.join(' '));
    const exit = await k.waitLog(/process exited with code (\d+), pid: \d+/);
    assert.equal(exit[1] === '0', c.status === 1000);
  }
});

test('a command that cannot be run is named at start-up and in the ending the page shows', async (t) => {
  const cases = [
    // exec itself failed: the page gets the reason, other clients 1006 as before
    { cmd: ['no-such-command-xyz'], warns: true, page: true,
      close: { code: 1011, reason: 'could not start `no-such-command-xyz`: No such file or directory' } },
    { cmd: ['no-such-command-xyz'], warns: true, page: false, close: { code: 1006 } },
    { cmd: ['/etc'], warns: true, page: true, close: { code: 1011, reason: 'could not start `/etc`: Permission denied' } },
    // a command that ran and exited 254 by itself stays an exit status
    { cmd: ['sh', '-c', 'exit 254'], warns: false, page: true, close: { code: 4000, reason: 'exit 254' } },
  ];
  for (const c of cases) {
    const what = `${c.cmd.join(' ')}, page ${c.page}`;
    const k = await serve(t, c.cmd);
    const warning = /kobu: warning: could not start `([^`]*)`: ([^\n]*)\n/.exec(k.log);
    assert.equal(Boolean(warning), c.warns, `${what}: ${k.log}`);
    if (warning) assert.equal(warning[1], c.cmd[0]);
    const client = await connect(k);
    // ws refuses to hand over 1006; the raw close frame tells status and words
    const words = new Promise((resolve) => {
      client.ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() }));
      client.ws.on('error', () => {});
    });
    client.ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, page: c.page })), { binary: true });
    const got = await words;
    if (c.close.code === 1006) {
      assert.deepEqual(await client.waitClose(), { status: 1006 }, what);
    } else {
      assert.deepEqual(got, c.close, what);
    }
  }
});

test('a message in several fragments is acted on once, after its last piece', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const client = await connect(k);
  const init = Buffer.from(JSON.stringify({ columns: 80, rows: 24 }));
  client.ws.send(init.subarray(0, 3), { fin: false });
  client.ws.send(init.subarray(3, 9), { fin: false });
  client.ws.send(init.subarray(9), { fin: true });
  await waitFor(() => client.messages.length >= 2, { what: 'the initial messages' });
  client.ws.send(Buffer.from('0ab'), { fin: false });
  client.ws.send(Buffer.from('cd'), { fin: false });
  client.ws.send(Buffer.from('ef\r'), { fin: true });
  await client.waitOutput(/abcdef[\s\S]*abcdef/);
  assert.equal(k.count('started process'), 1);
  assert.equal(k.count('ignored unknown message type'), 0);
});

// OUTPUT payload bytes a client has received so far.
const received = (client) => client.messages.slice(2).reduce((n, m) => n + (m[0] === 0x30 ? m.length - 1 : 0), 0);

// Waits until no output has come for a second; what has come by then.
async function settled(client) {
  let last = -1;
  let since = Date.now();
  await waitFor(() => {
    const now = received(client);
    if (now !== last) [last, since] = [now, Date.now()];
    return Date.now() - since >= 1000;
  }, { timeout: 60000, what: 'the output to stop' });
  return last;
}

test('a client that confirms what it received is sent little more ahead; bad or inflated counts change nothing', async (t) => {
  const k = await serve(t, ['yes']);
  // Never confirming: TCP alone paces it, and the flood goes on.
  const free = await startSession(k);
  await waitFor(() => received(free) > 4 << 20, { timeout: 60000, what: '4 MiB of output' });
  free.ws.terminate();
  const client = await startSession(k);
  await waitFor(() => received(client) >= 64 << 10, { what: 'the first output' });
  // Far less than the sockets would hold is on its way beyond what it confirmed.
  // What was already in the sockets when it first confirmed still arrives
  // (on a busy machine that can be megabytes); from then on the server
  // holds the child back, so each later confirmation lets only a little more go.
  const ahead = 512 << 10;
  client.send(OUTPUT_RECEIVED, String(received(client)));
  let confirmed = await settled(client);
  client.send(OUTPUT_RECEIVED, String(confirmed));
  assert.ok((await settled(client)) - confirmed <= ahead, 'output beyond the confirmed count');
  // More than it was sent counts as what it was sent.
  confirmed = received(client);
  client.send(OUTPUT_RECEIVED, '18446744073709551615');
  assert.ok((await settled(client)) - confirmed <= ahead, 'output beyond an inflated count');
  for (const bad of ['', 'abc', '-5', '12x', '184467440737095516150', '1e9']) client.send(OUTPUT_RECEIVED, bad);
  const before = await settled(client);
  client.send(OUTPUT_RECEIVED, String(before));
  await waitFor(() => received(client) > before + (64 << 10), { what: 'output after the next confirmation' });
  assert.ok(client.open);
});

test('an unknown type and an empty message are ignored and the session goes on', async (t) => {
  const k = await serve(t, ['-W', 'cat']);
  const client = await connect(k);
  client.ws.send(Buffer.alloc(0), { binary: true });
  client.ws.send(Buffer.alloc(0), { fin: false });
  client.ws.send(Buffer.from('{"columns":80,"rows":24}'), { fin: true });
  await waitFor(() => client.messages.length >= 2, { what: 'the initial messages' });
  client.send('9', 'payload');
  await k.waitLog(/W: session \d+: ignored unknown message type: 9 /);
  client.send(INPUT, 'still-here\r');
  await client.waitOutput(/still-here[\s\S]*still-here/);
  assert.ok(client.open);
});

test('floods of unknown messages and drops in the middle of output log a handful of lines, each with its session', async (t) => {
  const k = await serve(t, ['-W', 'sh', '-c', 'stty -echo; echo ready; read x; case $x in flood*) exec yes flood;; esac; exec cat']);
  const flooder = await startSession(k);
  await flooder.waitOutput('ready');
  for (let i = 0; i < 100000; i++) flooder.send('9', 'x');
  flooder.send(INPUT, 'cat\rafter-flood\r');
  await flooder.waitOutput('after-flood');
  await flooder.close();
  await k.waitLog(/session \d+: 100000 messages of an unknown type were ignored/);
  assert.equal(k.count('ignored unknown message type'), 1);

  const drops = 10;
  for (let i = 0; i < drops; i++) {
    const client = await startSession(k);
    await client.waitOutput('ready');
    client.send(INPUT, 'flood\r');
    await waitFor(() => client.outputBytes().length > 1024 * 1024, { what: 'a megabyte of output' });
    await client.terminate();
  }
  await waitFor(() => k.count('WS closed from') === drops + 1, { what: 'every session to close' });
  assert.ok(k.count('write OUTPUT') <= drops, `one failed write logged per session at most:\n${k.log.slice(-3000)}`);
  const sessionLines = k.log.split('\n').filter((l) => /pid: \d+|WS closed|WS  |write OUTPUT|unknown type/.test(l));
  assert.ok(sessionLines.length >= 4 * (drops + 1), sessionLines.join('\n'));
  assert.deepEqual(sessionLines.filter((l) => !/: session \d+: /.test(l)), [], 'every session line has its number');
});
