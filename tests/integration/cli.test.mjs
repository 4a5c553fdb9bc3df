// The command line of the real binary: help, version, refusals, and the
// orderly end on signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Kobu, runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession } from '../lib/ws.mjs';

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
    { args: ['--credential', 'nocolon', 'bash'], code: 255, stderr: 'kobu: invalid credential, format: username:password\n' },
    { args: ['--allowed-host', 'term.example:443', 'bash'], code: 255, stderr: 'kobu: invalid allowed host: term.example:443, format: a host name or address without a port (IPv6 in brackets)\n' },
    // A typo must not start a server without the protection it named.
    { args: ['-W', '--credentials', 'alice:pw', 'bash'], code: 1, stderr: "kobu: unknown option '--credentials'; see 'kobu --help'\n" },
    { args: ['--writeable', 'bash'], code: 1, stderr: "kobu: unknown option '--writeable'; see 'kobu --help'\n" },
    { args: ['--cred', 'alice:pw', 'bash'], code: 1, stderr: "kobu: ambiguous option '--cred' (--credential, --credential-file); see 'kobu --help'\n" },
    { args: ['-x', 'bash'], code: 1, stderr: "kobu: unknown option '-x'; see 'kobu --help'\n" },
    { args: ['-Wx', 'bash'], code: 1, stderr: "kobu: unknown option '-x'; see 'kobu --help'\n" },
    { args: ['--writable=yes', 'bash'], code: 1, stderr: "kobu: option '--writable' takes no argument; see 'kobu --help'\n" },
    { args: ['-W', '-p'], code: 1, stderr: "kobu: option '-p' requires an argument; see 'kobu --help'\n" },
    { args: ['--port'], code: 1, stderr: "kobu: option '--port' requires an argument; see 'kobu --help'\n" },
    // The refusal comes before --help is reached.
    { args: ['--bogus', '--help', 'bash'], code: 1, stderr: "kobu: unknown option '--bogus'; see 'kobu --help'\n" },
    { args: ['-s', 'BOGUS', 'bash'], code: 255, stderr: 'kobu: invalid signal: BOGUS\n' },
    { args: ['--ping-interval=-1', 'bash'], code: 255, stderr: 'kobu: invalid ping interval: -1\n' },
    { args: ['-tnovalue', 'bash'], code: 255, stderr: 'kobu: invalid client option: novalue, format: key=value\n' },
    { args: ['-I', join(dir, 'missing.html'), 'bash'], code: 255, stderr: `Can not stat index.html: ${join(dir, 'missing.html')}, error: No such file or directory\n` },
    { args: ['-I', dir, 'bash'], code: 255, stderr: `Invalid index.html path: ${dir}, is it a dir?\n` },
    { args: ['-b', '/' + 'a'.repeat(200), 'bash'], code: 255, stderr: /^kobu: base path too long/ },
    { args: ['-I', '~/x.html', 'bash'], env: { HOME: undefined }, code: 255, stderr: /^kobu: cannot expand ~\/x.html: HOME is not set/ },
    // An error before --help is reported; --help after it is not reached.
    { args: ['-p', '-1', '--help', 'bash'], code: 255, stderr: 'kobu: invalid port: -1\n' },
    // Numbers are refused outside their range, never cut to fit it.
    { args: ['-p', '4294967297', 'bash'], code: 255, stderr: 'kobu: invalid port: 4294967297\n' },
    { args: ['-p', '70000', 'bash'], code: 255, stderr: 'kobu: invalid port: 70000\n' },
    { args: ['-p', '8080x', 'bash'], code: 1, stderr: 'kobu: invalid value for port: 8080x\n' },
    { args: ['--close-timeout', '4294967296', 'bash'], code: 1, stderr: 'kobu: invalid value for close-timeout: 4294967296\n' },
    { args: ['-m', '4294967297', 'bash'], code: 1, stderr: 'kobu: invalid value for max-clients: 4294967297\n' },
    { args: ['-P', '70000', 'bash'], code: 255, stderr: 'kobu: invalid ping interval: 70000\n' },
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
  // Forms start in column 5 and descriptions in column 29 (on the next line
  // when the form is too long for its column).
  const forms = [...stderr.matchAll(/^ {4}((?:-\w, | {4})--[\w-]+)(?: +|\n {28})(\S.*)$/gm)].map((m) => {
    assert.equal(m[0].split('\n').pop().indexOf(m[2]), 28, m[0]);
    return m[1].trim();
  });
  assert.deepEqual(forms, [
    '-p, --port', '-i, --interface', '-U, --socket-owner', '-c, --credential', '--credential-file',
    '-H, --auth-header', '-u, --uid', '-g, --gid', '--session-user', '--session-group', '--session-hardened', '-s, --signal', '-w, --cwd', '--close-timeout', '-a, --url-arg', '-W, --writable',
    '-t, --client-option', '-T, --terminal-type', '--allowed-host', '--trusted-proxy', '-O, --check-origin', '--frame-ancestors', '-m, --max-clients', '-o, --once',
    '-q, --exit-no-conn', '-B, --browser', '-I, --index', '-b, --base-path', '-P, --ping-interval', '-6, --ipv6',
    '-S, --ssl', '-C, --ssl-cert', '-K, --ssl-key', '-A, --ssl-ca', '--metrics', '--metrics-credential', '--audit-log', '--drain-timeout',
    '--idle-timeout', '--max-session', '--detach-timeout', '--list-anonymous-sessions', '--scrollback-bytes', '--max-detached',
    '--max-detached-per-user', '--history-memory-max', '--instance', '--share', '--max-viewers', '--session-tasks-max', '--session-memory-max', '--record-dir', '--record-max-bytes', '--record-input', '--record-group',
    '--replay', '-d, --debug', '-v, --version', '-h, --help',
  ]);
  assert.match(stderr, /\n\nVisit \S+ to get more information and report bugs\.\n$/);
});

test('start-up printout: options, masked credential, endpoints', async () => {
  // The credential and the auth header exclude each other, so each has a run.
  const common = ['-b', '/base/', '-O', '-a', '-m', '2', '-w', '/tmp', '-s', 'term', '-T', 'vt100', '--', 'bash', '-W'];
  const withCredential = new Kobu(['-c', 'alice:s3cret', ...common]);
  const withHeader = new Kobu(['-H', 'X-Auth-User', ...common]);
  await Promise.all([withCredential.ready(), withHeader.ready()]);
  const [credentialLog, headerLog] = [withCredential.log, withHeader.log];
  await Promise.all([withCredential.stop(), withHeader.stop()]);
  assert.ok(!credentialLog.includes('s3cret') && !credentialLog.includes(Buffer.from('alice:s3cret').toString('base64')),
    'credential leaked');
  assert.ok(credentialLog.includes('N:   credential: '), credentialLog);
  assert.ok(headerLog.includes('N:   auth header: X-Auth-User'), headerLog);
  for (const log of [credentialLog, headerLog]) for (const line of [
    'N: kobu ', 'N: tty configuration:', 'N:   start command: bash -W', 'N:   close signal: SIGTERM (15)',
    'N:   terminal type: vt100', 'N: endpoints:', 'N:   base-path: /base', 'N:   index    : /base/', 'N:   token    : /base/token',
    'N:   websocket: /base/ws', 'N:   check origin: true', 'N:   allow url arg: true',
    'N:   max clients: 2', 'N:   working directory: /tmp', 'W: The --writable option is not set, will start in readonly mode',
  ]) assert.ok(log.includes(line), `missing "${line}" in\n${log}`);
});

test('port 0 listens on a real port; a busy port ends start-up with a plain line', async () => {
  const kobu = await new Kobu(['-p', '0', 'bash']).ready();
  assert.ok(kobu.port > 0);
  await new Promise((resolve, reject) => {
    const s = net.connect(kobu.port, '127.0.0.1', () => s.end(resolve));
    s.on('error', reject);
  });
  const busy = await runKobu(['-p', String(kobu.port), 'bash']);
  assert.equal(busy.code, 1);
  assert.match(busy.stderr, /libwebsockets vhost creation failed\n/);
  assert.ok(busy.stderr.endsWith(`kobu: port ${kobu.port} is already in use; choose another with -p\n`), busy.stderr);
  assert.doesNotMatch(busy.stderr, /Listening/);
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

test('start-up mistakes end kobu with one line and status 1, and nothing listens', async (t) => {
  const dir = tempDir();
  const regular = join(dir, 'precious.sock');
  writeFileSync(regular, 'keep me');
  const cert = join(dir, 'cert.pem');
  writeFileSync(cert, 'not really a certificate');
  const credentialFile = join(dir, 'credential');
  writeFileSync(credentialFile, 'a:b\n', { mode: 0o600 });
  const cases = [
    { args: ['-i', 'nosuch0', 'bash'], line: 'kobu: interface nosuch0 does not exist (give an interface name or an IP address)' },
    // Too short to be a socket path, so it names an interface, which does not exist.
    { args: ['-i', '.sock', 'bash'], line: 'kobu: interface .sock does not exist (give an interface name or an IP address)' },
    { args: ['-i', regular, 'bash'], line: `kobu: ${regular} exists and is not a socket; remove it or choose another path` },
    { args: ['-i', join(dir, 'a.sock'), '-U', 'no-such-user-kobu:root', 'bash'], line: 'kobu: unknown user in socket owner: no-such-user-kobu' },
    { args: ['-i', join(dir, 'a.sock'), '-U', 'root:no-such-group-kobu', 'bash'], line: 'kobu: unknown group in socket owner: no-such-group-kobu' },
    { args: ['-i', join(dir, 'a.sock'), '-U', 'root', 'bash'], line: 'kobu: invalid socket owner: root, format: user:group' },
    { args: ['-S', 'bash'], line: 'kobu: --ssl needs a certificate and a key (--ssl-cert and --ssl-key)' },
    { args: ['-S', '-C', join(dir, 'missing.pem'), '-K', cert, 'bash'], line: `kobu: cannot read TLS certificate file ${join(dir, 'missing.pem')}: No such file or directory` },
    { args: ['-S', '-C', cert, '-K', join(dir, 'missing.key'), 'bash'], line: `kobu: cannot read TLS key file ${join(dir, 'missing.key')}: No such file or directory` },
    { args: ['-S', '-C', cert, '-K', cert, '-A', dir, 'bash'], line: `kobu: TLS CA file ${dir} is not a regular file` },
    { args: ['-u', 'no-such-user-kobu', 'bash'], line: 'kobu: unknown user: no-such-user-kobu' },
    { args: ['-g', 'no-such-group-kobu', 'bash'], line: 'kobu: unknown group: no-such-group-kobu' },
    // Ids without an entry are refused too: there is no user to take HOME and groups from.
    { args: ['-u', '4000000', 'bash'], line: 'kobu: unknown user: 4000000' },
    { args: ['-u', 'root', '-g', '4000000', 'bash'], line: 'kobu: unknown group: 4000000' },
    // An address that no interface here has would leave kobu listening nowhere.
    { args: ['-i', '10.99.99.99', 'bash'], line: 'kobu: address 10.99.99.99 is not on this machine (give an interface name or one of its addresses)' },
    // A proxy's header admits whoever sends it: a credential beside it would be handed out by /token.
    ...[['-c', 'a:b'], ['--credential-file', credentialFile], []].map((credential) => ({
      args: ['-H', 'X-User', ...credential, 'bash'],
      env: credential.length ? {} : { KOBU_CREDENTIAL: 'a:b' },
      line: 'kobu: --auth-header cannot be combined with a credential (-c, --credential-file or KOBU_CREDENTIAL): either the proxy authenticates or kobu does',
    })),
  ];
  for (const c of cases) {
    await t.test(`${c.args.join(' ')}${c.env?.KOBU_CREDENTIAL ? ' (KOBU_CREDENTIAL)' : ''}`, async () => {
      const r = await runKobu(['-p', '0', ...c.args], { env: c.env });
      assert.equal(r.code, 1, r.stderr);
      assert.ok(r.stderr.endsWith(`${c.line}\n`), r.stderr);
      assert.doesNotMatch(r.stderr, /Listening/);
    });
  }
  assert.equal(readFileSync(regular, 'utf8'), 'keep me');
});

test('a socket left by a killed server is replaced; one in use is not', async () => {
  const path = join(tempDir(), 'kobu.sock');
  const first = new Kobu(['-i', path, 'bash']);
  await first.waitLog(/Listening on unix socket /);
  const inUse = await runKobu(['-i', path, 'bash']);
  assert.equal(inUse.code, 1);
  assert.ok(inUse.stderr.endsWith(`kobu: socket ${path} is in use by another server\n`), inUse.stderr);
  await first.stop('SIGKILL');
  assert.ok(existsSync(path), 'the killed server left no socket to replace');
  const second = new Kobu(['-i', path, 'bash']);
  await second.waitLog(/Listening on unix socket /);
  await second.stopClean();
  assert.ok(!existsSync(path));
});

test('the last start-up line says where to connect; a writable shell open to the network is warned about', async (t) => {
  const sock = join(tempDir(), 'k.sock');
  const WARNING = /gets a writable shell/;
  const cases = [
    { args: ['-W', 'bash'], open: (p) => `http://127.0.0.1:${p}/`, warn: true },
    { args: ['-W', '-i', '0.0.0.0', 'bash'], open: (p) => `http://127.0.0.1:${p}/`, warn: true },
    { args: ['-W', '-c', 'a:b', 'bash'], open: (p) => `http://127.0.0.1:${p}/`, warn: false },
    { args: ['-W', '-H', 'X-User', 'bash'], open: (p) => `http://127.0.0.1:${p}/`, warn: false },
    { args: ['bash'], open: (p) => `http://127.0.0.1:${p}/`, warn: false },
    { args: ['-W', '-i', '127.0.0.1', '-b', '/base/', 'bash'], open: (p) => `http://127.0.0.1:${p}/base/`, warn: false },
    { args: ['-W', '-i', 'lo', 'bash'], open: (p) => `http://127.0.0.1:${p}/`, warn: false },
    { args: ['-W', '-i', sock, 'bash'], last: `Listening on unix socket ${sock}`, warn: false },
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async () => {
      const kobu = new Kobu(c.args);
      const m = await kobu.waitLog(/ Listening on port: (\d+)\n[^]*?(Open \S+ in a browser|Listening on unix socket \S+)\n/);
      const lines = kobu.log.trimEnd().split('\n');
      assert.ok(lines.at(-1).endsWith(c.last ?? `Open ${c.open(m[1])} in a browser`), kobu.log);
      assert.equal(WARNING.test(kobu.log), c.warn, kobu.log);
      await kobu.stopClean();
    });
  }
});

test('the credential: argv and environ scrubbed, kept from children; file and variable with their precedence', async (t) => {
  const dir = tempDir();
  const basic = (cred) => ({ authorization: `Basic ${Buffer.from(cred).toString('base64')}` });
  const status = async (kobu, cred) =>
    (await fetch(`${kobu.url}/token`, { headers: cred ? basic(cred) : {} })).status;

  await t.test('scrubbed from /proc and from the session', async () => {
    const kobu = await serve(t, ['-c', 'alice:s3cret', 'sh', '-c', 'env; echo END; exec sleep 60'], {
      env: { KOBU_CREDENTIAL: 'bob:envsecret' },
    });
    const cmdline = readFileSync(`/proc/${kobu.pid}/cmdline`, 'utf8');
    assert.ok(cmdline.includes('\0-c\0') && !cmdline.includes('s3cret'), JSON.stringify(cmdline));
    assert.ok(!readFileSync(`/proc/${kobu.pid}/environ`, 'utf8').includes('envsecret'));
    // The command line wins over the variable.
    assert.equal(await status(kobu, 'alice:s3cret'), 200);
    assert.equal(await status(kobu, 'bob:envsecret'), 401);
    const client = await startSession(kobu, {
      headers: basic('alice:s3cret'),
      init: { token: Buffer.from('alice:s3cret').toString('base64') },
    });
    const out = await client.waitOutput('END');
    assert.ok(!out.includes('KOBU_CREDENTIAL') && !out.includes('envsecret'), out);
    await client.terminate();
    assert.ok(!kobu.log.includes('s3cret') && !kobu.log.includes('envsecret'));
  });

  const file = (name, text, mode) => {
    const path = join(dir, name);
    writeFileSync(path, text, { mode });
    chmodSync(path, mode);
    return path;
  };
  const good = file('good', 'carol:pw:with:colons\n', 0o600);
  const cases = [
    { name: 'file, newline stripped', args: ['--credential-file', good], works: 'carol:pw:with:colons' },
    { name: 'file wins over the variable', args: ['--credential-file', good], env: 'dave:pw', works: 'carol:pw:with:colons', fails: 'dave:pw' },
    { name: 'variable alone', args: [], env: 'dave:pw', works: 'dave:pw', fails: 'carol:pw:with:colons' },
    { name: 'the later option wins', args: ['--credential-file', good, '-c', 'erin:pw'], works: 'erin:pw', fails: 'carol:pw:with:colons' },
    { name: 'group-readable file', args: ['--credential-file', file('shared', 'a:b', 0o640)], refused: /^kobu: credential file \S+ is accessible by group or others \(mode 0640\); chmod 600 it\n$/ },
    { name: 'world-readable file', args: ['--credential-file', file('open', 'a:b', 0o604)], refused: /accessible by group or others \(mode 0604\)/ },
    { name: 'a directory', args: ['--credential-file', dir], refused: /^kobu: credential file \S+ is not a regular file\n$/ },
    { name: 'missing file', args: ['--credential-file', join(dir, 'none')], refused: /^kobu: cannot read credential file \S+: No such file or directory\n$/ },
    { name: 'no colon in the file', args: ['--credential-file', file('bad', 'justapassword\n', 0o600)], refused: /^kobu: invalid credential in credential file, format: username:password\n$/ },
    { name: 'no colon in the variable', args: [], env: 'justapassword', refused: /^kobu: invalid credential in KOBU_CREDENTIAL, format: username:password\n$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = { KOBU_CREDENTIAL: c.env };
      if (c.refused) {
        const r = await runKobu([...c.args, 'bash'], { env });
        assert.equal(r.code, 255, r.stderr);
        assert.match(r.stderr, c.refused);
        return;
      }
      const kobu = await serve(t, [...c.args, 'bash'], { env });
      assert.equal(await status(kobu, c.works), 200);
      assert.equal(await status(kobu), 401);
      if (c.fails) assert.equal(await status(kobu, c.fails), 401);
    });
  }
});
