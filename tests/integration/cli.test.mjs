// The command line of the real binary: help, version, refusals, and the
// orderly end on signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor } from '../lib/kobu.mjs';

const HELP_START = 'kobu is a tool for sharing terminal over the web\n\nUSAGE:\n    kobu [options] <command> [<arguments...>]\n\nVERSION:\n    ';

test('command lines that end before listening', async (t) => {
  const dir = tempDir();
  const cases = [
    { args: [], code: 0, stderr: (e) => e.startsWith(HELP_START) },
    { args: ['--help'], code: 0, stderr: (e) => e.startsWith(HELP_START) && e.includes('    -p, --port              Port to listen') },
    { args: ['-W', '--he'], code: 0, stderr: (e) => e.startsWith(HELP_START) },
    { args: ['--version'], code: 0, stdout: /^kobu version \S+\n$/ },
    { args: ['-v', 'bash'], code: 0, stdout: /^kobu version / },
    { args: ['-W'], code: 255, stderr: 'kobu: missing start command\n' },
    { args: ['-W', ''], code: 255, stderr: 'kobu: missing start command\n' },
    { args: ['-p', '-5', 'bash'], code: 255, stderr: 'kobu: invalid port: -5\n' },
    { args: ['-p', 'bash'], code: 1, stderr: 'kobu: invalid value for port: bash\n' },
    { args: ['--port=abc', 'bash'], code: 1, stderr: 'kobu: invalid value for port: abc\n' },
    { args: ['--cred', 'nocolon', 'bash'], code: 255, stderr: 'kobu: invalid credential, format: username:password\n' },
    { args: ['-s', 'BOGUS', 'bash'], code: 255, stderr: 'kobu: invalid signal: BOGUS\n' },
    { args: ['--ping-interval=-1', 'bash'], code: 255, stderr: 'kobu: invalid ping interval: -1\n' },
    { args: ['-tnovalue', 'bash'], code: 255, stderr: 'kobu: invalid client option: novalue, format: key=value\n' },
    { args: ['-I', join(dir, 'missing.html'), 'bash'], code: 255, stderr: `Can not stat index.html: ${join(dir, 'missing.html')}, error: No such file or directory\n` },
    { args: ['-I', dir, 'bash'], code: 255, stderr: `Invalid index.html path: ${dir}, is it a dir?\n` },
    { args: ['-b', '/' + 'a'.repeat(200), 'bash'], code: 255, stderr: /^kobu: base path too long/ },
    { args: ['-I', '~/x.html', 'bash'], env: { HOME: undefined }, code: 255, stderr: /^kobu: cannot expand ~\/x.html: HOME is not set/ },
    // An error before --help is reported; --help after it is not reached.
    { args: ['-p', '-1', '--help', 'bash'], code: 255, stderr: 'kobu: invalid port: -1\n' },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' ') || '(no arguments)', async () => {
      const env = { ...c.env };
      const r = await runKobu(c.args, { env });
      assert.equal(r.code, c.code, r.stderr);
      for (const [stream, expected] of [['stdout', c.stdout], ['stderr', c.stderr]]) {
        if (expected === undefined) continue;
        if (typeof expected === 'string') assert.equal(r[stream], expected);
        else if (expected instanceof RegExp) assert.match(r[stream], expected);
        else assert.ok(expected(r[stream]), r[stream]);
      }
    });
  }
});

test('the help text lists every option once, in order', async () => {
  const { stderr } = await runKobu(['-h']);
  const forms = [...stderr.matchAll(/^ {4}(-\w, --[\w-]+) +(.*)$/gm)].map((m) => m[1]);
  assert.deepEqual(forms, [
    '-p, --port', '-i, --interface', '-U, --socket-owner', '-c, --credential', '-H, --auth-header', '-u, --uid',
    '-g, --gid', '-s, --signal', '-w, --cwd', '-a, --url-arg', '-W, --writable', '-t, --client-option',
    '-T, --terminal-type', '-O, --check-origin', '-m, --max-clients', '-o, --once', '-q, --exit-no-conn',
    '-B, --browser', '-I, --index', '-b, --base-path', '-P, --ping-interval', '-S, --ssl', '-C, --ssl-cert',
    '-K, --ssl-key', '-A, --ssl-ca', '-d, --debug', '-v, --version', '-h, --help',
  ]);
  assert.match(stderr, /\n\nVisit \S+ to get more information and report bugs\.\n$/);
});

test('start-up printout: options, masked credential, endpoints, unknown options skipped', async () => {
  const kobu = new Kobu(['-x', '-c', 'alice:s3cret', '-H', 'X-Auth-User', '-b', '/base/', '-O', '-a', '-m', '2',
    '-w', '/tmp', '-s', 'term', '-T', 'vt100', '--', 'bash', '-W']);
  await kobu.ready();
  const log = kobu.log;
  await kobu.stop();
  assert.match(log, /invalid option -- 'x'/);
  assert.ok(!log.includes('s3cret') && !log.includes(Buffer.from('alice:s3cret').toString('base64')), 'credential leaked');
  for (const line of [
    'N: kobu ', 'N: tty configuration:', 'N:   credential: ', 'N:   start command: bash -W', 'N:   close signal: SIGTERM (15)',
    'N:   terminal type: vt100', 'N: endpoints:', 'N:   base-path: /base', 'N:   index    : /base/', 'N:   token    : /base/token',
    'N:   websocket: /base/ws', 'N:   auth header: X-Auth-User', 'N:   check origin: true', 'N:   allow url arg: true',
    'N:   max clients: 2', 'N:   working directory: /tmp', 'W: The --writable option is not set, will start in readonly mode',
  ]) assert.ok(log.includes(line), `missing "${line}" in\n${log}`);
});

test('port 0 listens on a real port; a busy port fails the vhost', async () => {
  const kobu = await new Kobu(['-p', '0', 'bash']).ready();
  assert.ok(kobu.port > 0);
  await new Promise((resolve, reject) => {
    const s = net.connect(kobu.port, '127.0.0.1', () => s.end(resolve));
    s.on('error', reject);
  });
  const busy = await runKobu(['-p', String(kobu.port), 'bash']);
  assert.equal(busy.code, 1);
  assert.match(busy.stderr, /libwebsockets vhost creation failed/);
  assert.equal((await kobu.stop()).code, 0);
});

for (const sig of ['SIGINT', 'SIGTERM']) {
  test(`UNIX socket: created, accepts, removed after ${sig} with status 0`, async () => {
    const path = join(tempDir(), 'kobu.sock');
    const kobu = new Kobu(['-i', path, 'bash']);
    const m = await kobu.waitLog(/ Listening on port: (\d+)/);
    assert.equal(m[1], '0');
    assert.ok(existsSync(path));
    await new Promise((resolve, reject) => {
      const s = net.connect(path, () => s.end(resolve));
      s.on('error', reject);
    });
    const { code } = await kobu.stop(sig);
    assert.equal(code, 0);
    const num = sig === 'SIGINT' ? 2 : 15;
    assert.ok(kobu.log.includes(`received signal: ${sig} (${num}), exiting...`));
    assert.ok(kobu.log.includes('send ^C to force exit.'));
    assert.ok(!existsSync(path), 'socket file left behind');
  });
}

test('an interface of exactly ".sock" is an interface name, not a socket file', async () => {
  const dir = tempDir();
  const kobu = new Kobu(['-i', '.sock', 'bash'], { cwd: dir });
  await kobu.waitLog(/iface \.sock port \d+ DOESN'T EXIST/);
  await kobu.ready();
  assert.ok(!existsSync(join(dir, '.sock')));
  assert.equal((await kobu.stop()).code, 0);
});

test('a second signal while stopping ends with status 1', async () => {
  // A session child that ignores the hang-up keeps the orderly end waiting,
  // which leaves time for the second signal.
  const dir = tempDir();
  const script = join(dir, 'stubborn.sh');
  writeFileSync(script, "trap '' HUP TERM INT\necho ready\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do sleep 1; done\n", { mode: 0o755 });
  const kobu = await new Kobu(['sh', script]).ready();
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`${kobu.wsUrl}/ws`, ['tty']);
  await new Promise((resolve, reject) => {
    ws.on('open', () => ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24 }))));
    ws.on('message', (m) => String(m).includes('ready') && resolve());
    ws.on('error', reject);
  });
  kobu.proc.kill('SIGINT');
  await kobu.waitLog(/send \^C to force exit/);
  const { code } = await kobu.stop('SIGINT');
  assert.equal(code, 1);
  assert.equal(kobu.count('received signal: SIGINT'), 2);
  ws.terminate();
  await waitFor(() => true);
});
