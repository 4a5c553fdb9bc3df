// Session recording: what a session showed is kept as an asciicast file that
// other tools read, without ever holding the session up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { get as httpGet } from 'node:http';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession, tryConnect, INPUT, RESIZE_TERMINAL } from '../lib/ws.mjs';

// Every .cast file of dir, parsed: { name, mode, gid, header, events, size }.
// Each line must be JSON on its own.
function recordings(dir) {
  return readdirSync(dir)
    .filter((n) => n.endsWith('.cast'))
    .map((name) => {
      const path = join(dir, name);
      const text = readFileSync(path, 'utf8');
      assert.ok(text.endsWith('\n'), `${name} ends with a complete line`);
      const lines = text.slice(0, -1).split('\n').map((line, i) => {
        try {
          return JSON.parse(line);
        } catch (err) {
          throw new Error(`${name} line ${i + 1} is not JSON: ${JSON.stringify(line)}`);
        }
      });
      const st = statSync(path);
      return { name, path, mode: st.mode & 0o777, gid: st.gid, size: st.size, header: lines[0], events: lines.slice(1) };
    });
}

const outputText = (rec) => rec.events.filter((e) => e[1] === 'o').map((e) => e[2]).join('');

// Mounts a small tmpfs at a new directory, or returns null where mounting
// is not permitted (the test is skipped then).
function smallMount(t, options) {
  const dir = tempDir('kobu-rec-mnt-');
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', dir]);
  if (r.status !== 0) return null;
  t.after(() => spawnSync('umount', ['-l', dir]));
  return dir;
}

test('each session is recorded as the browser saw it, and asciinema plays it back', async (t) => {
  const dir = tempDir('kobu-rec-');
  const k = await serve(t, ['-a', '-t', 'titleFixed=lesson "one"', '--record-dir', dir, 'sh', '-c']);
  const cases = [
    { name: 'plain', script: 'echo hello; printf "two\\tcolumns\\n"' },
    { name: 'colours', script: 'printf "\\033[31mred\\033[0m \\033[1;44mbold\\033[0m \\\\ \\"q\\"\\n"' },
    { name: 'full-screen', script: 'tput smcup; tput cup 5 10; printf inside; tput rmcup; echo back' },
    // A character split across two writes: a chunk may end inside it.
    { name: 'split', script: 'printf "\\342\\202"; sleep 0.2; printf "\\254 euro \\360\\237"; sleep 0.2; printf "\\230\\200\\n"' },
    // Invalid bytes, a surrogate and a sequence cut off by the end.
    { name: 'binary', script: 'printf "\\377\\376ok\\300\\257 \\355\\240\\200 \\001\\177x\\360\\237\\230"', invalid: 10 },
  ];
  const seen = [];
  for (const c of cases) {
    const client = await startSession(k, { query: `?arg=${encodeURIComponent(c.script)}` });
    assert.deepEqual(await client.waitClose(), { status: 1000 }, c.name);
    seen.push({ ...c, output: client.output() });
  }
  // The orderly end leaves every file complete and closed.
  await k.stopClean();
  const recs = recordings(dir);
  assert.equal(recs.length, cases.length);
  for (const c of seen) {
    const rec = recs.find((r) => r.header.command === `sh -c ${c.script}`);
    assert.ok(rec, `a recording of ${c.name}`);
    assert.match(rec.name, /^\d{8}T\d{6}Z-\d+\.cast$/);
    assert.equal(rec.mode, 0o600, c.name);
    assert.equal(rec.header.version, 2);
    assert.deepEqual([rec.header.width, rec.header.height], [80, 24]);
    assert.ok(Math.abs(rec.header.timestamp - Date.now() / 1000) < 3600, 'timestamp in seconds');
    assert.equal(rec.header.env.TERM, 'xterm-256color');
    assert.equal(rec.header.title, 'lesson "one"');
    assert.equal(typeof rec.header.env.SHELL, 'string');
    assert.equal(outputText(rec), c.output, c.name);
    const times = rec.events.map((e) => e[0]);
    assert.deepEqual(times, [...times].sort((a, b) => a - b), `${c.name}: times never go back`);
    const marker = rec.events.find((e) => e[1] === 'm');
    if (c.invalid) assert.match(marker?.[2] ?? '', new RegExp(`^${c.invalid} invalid UTF-8 bytes`), c.name);
    else assert.equal(marker, undefined, c.name);
    // asciinema wants a terminal; a raw one passes its output through as is.
    const played = execFileSync('script', ['-qec', `stty raw -echo; asciinema cat ${rec.path}`, '/dev/null'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    assert.equal(played, c.output, `${c.name}: asciinema cat`);
  }
});

test('--record-input records typed bytes, but not while echo is off; resizes are recorded', async (t) => {
  const dir = tempDir('kobu-rec-');
  const script =
    'trap "stty size" WINCH; echo ready; read a; echo "got $a"; stty -echo; echo pw:; read b; stty echo; echo "hidden done"; until [ "$c" = last ]; do read c; done';
  const k = await serve(t, ['-W', '-H', 'X-User', '--record-input', '--record-group', 'nogroup', '--record-dir', dir, 'sh', '-c', script]);
  const client = await startSession(k, { headers: { 'X-User': 'ann.lee' } });
  await client.waitOutput('ready');
  client.send(INPUT, 'visible\r');
  await client.waitOutput('pw:');
  client.send(INPUT, 'secret\r');
  await client.waitOutput('hidden done');
  client.send(RESIZE_TERMINAL, JSON.stringify({ columns: 100, rows: 30 }));
  await client.waitOutput('30 100');
  client.send(INPUT, 'last\r');
  assert.deepEqual(await client.waitClose(), { status: 1000 });
  await k.stopClean();
  const [rec] = recordings(dir);
  assert.match(rec.name, /^\d{8}T\d{6}Z-\d+-ann\.lee\.cast$/);
  const typed = rec.events.filter((e) => e[1] === 'i').map((e) => e[2]).join('');
  assert.equal(typed, 'visible\rlast\r');
  assert.ok(!readFileSync(rec.path, 'utf8').includes('secret'));
  assert.deepEqual(rec.events.filter((e) => e[1] === 'r').map((e) => e[2]), ['100x30']);
  assert.equal(outputText(rec), client.output());
  const nogroup = Number(execFileSync('getent', ['group', 'nogroup'], { encoding: 'utf8' }).split(':')[2]);
  assert.deepEqual([rec.mode, rec.gid], [0o640, nogroup]);
  // Without --record-input nothing typed is kept.
  const plainDir = tempDir('kobu-rec-');
  const k2 = await serve(t, ['-W', '--record-dir', plainDir, 'sh', '-c', 'read a; echo "got $a"']);
  const c2 = await startSession(k2);
  c2.send(INPUT, 'typed\r');
  await c2.waitClose();
  await k2.stopClean();
  assert.equal(recordings(plainDir)[0].events.filter((e) => e[1] === 'i').length, 0);
});

// Whether the terminal tty (its program side) is at a password prompt:
// canonical mode with echo off. Asked from outside, so that the test types
// only once the program has set the mode, however loaded the machine is.
function atPasswordPrompt(tty) {
  const flags = execFileSync('stty', ['-F', tty, '-a'], { encoding: 'utf8' }).split(/\s+/);
  return flags.includes('icanon') && flags.includes('-echo');
}

test('--record-input records what users type, but not at password prompts', async (t) => {
  const perlPrompt = [
    '$| = 1; my $t = POSIX::Termios->new; $t->getattr(0); my $saved = $t->getlflag;',
    '$t->setlflag(($saved | POSIX::ICANON()) & ~POSIX::ECHO()); $t->setattr(0, POSIX::TCSANOW());',
    'print "Password: "; my $p = <STDIN>; $t->setlflag($saved); $t->setattr(0, POSIX::TCSANOW());',
    'print "\r\nlength ", length($p) - 1, "\r\n"; my $q = <STDIN>; print "q=$q";',
  ].join(' ');
  // Each step waits for output (and, with prompt, for the password mode on
  // the terminal the program printed as tty=...), then types.
  const cases = [
    {
      name: 'a shell prompt (readline)',
      command: ['bash', '--norc', '--noprofile', '-i'],
      steps: [{ wait: /[#$] $/, send: 'echo "o""k"\r' }, { wait: /[\r\n]ok\r\n/, send: 'exit\r' }],
      typed: 'echo "o""k"\rexit\r',
    },
    {
      name: 'read -s',
      command: ['bash', '-c', 'echo "tty=$(tty)"; read -s p; echo "got ${#p}"; read q; echo "q=$q"'],
      steps: [{ wait: /tty=(\S+)/, prompt: true, send: 'hunter2\r' }, { wait: 'got 7', send: 'after\r' }],
      typed: 'after\r',
    },
    {
      name: 'a sudo -S style prompt (canonical mode, echo off)',
      command: ['perl', '-MPOSIX', '-e', perlPrompt],
      steps: [{ wait: 'Password: ', send: 'hunter2\r' }, { wait: 'length 7', send: 'after\r' }],
      typed: 'after\r',
    },
    {
      name: 'a full-screen program (raw mode, echo off)',
      command: ['sh', '-c', 'stty -icanon -echo min 1; echo go; head -c 4 >/dev/null; stty icanon echo; echo end; read q; echo "q=$q"'],
      steps: [{ wait: 'go', send: 'jk:q' }, { wait: 'end', send: 'after\r' }],
      typed: 'jk:qafter\r',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = tempDir('kobu-rec-');
      const k = await serve(t, ['-W', '--record-input', '--record-dir', dir, ...c.command]);
      const client = await startSession(k);
      for (const step of c.steps) {
        const output = await client.waitOutput(step.wait);
        if (step.prompt) {
          const tty = step.wait.exec(output)[1];
          await waitFor(() => atPasswordPrompt(tty), { what: `${tty} at a password prompt` });
        }
        client.send(INPUT, step.send);
      }
      await client.waitClose();
      await k.stopClean();
      const [rec] = recordings(dir);
      assert.equal(rec.events.filter((e) => e[1] === 'i').map((e) => e[2]).join(''), c.typed);
      assert.ok(!readFileSync(rec.path, 'utf8').includes('hunter2'), 'the password is not in the file');
    });
  }
});

test('stopping kobu with sessions open leaves their files complete', async (t) => {
  const dir = tempDir('kobu-rec-');
  const k = await serve(t, ['--record-dir', dir, 'sh', '-c', 'printf "started \\342\\202"; exec sleep 600']);
  const clients = [await startSession(k), await startSession(k)];
  for (const c of clients) await c.waitOutput('started');
  await k.stopClean();
  const recs = recordings(dir);
  assert.equal(recs.length, 2);
  // The character the command never finished counts as invalid at the end.
  for (const rec of recs) {
    assert.equal(outputText(rec), 'started \ufffd');
    assert.match(rec.events.at(-1)[2], /^2 invalid UTF-8 bytes/);
  }
});

test('a recording directory kobu cannot write refuses start-up', async (t) => {
  const base = tempDir('kobu-rec-');
  const file = join(base, 'file');
  execFileSync('touch', [file]);
  const cases = [
    { dir: join(base, 'missing'), why: /No such file or directory/ },
    { dir: file, why: /Not a directory/ },
    { dir: '', why: /No such file/ },
    // Never through a link, and only a directory of the user kobu runs as.
    { dir: join(base, 'link'), why: /it is a symbolic link/ },
    { dir: join(base, 'theirs'), why: /it is not owned by the user kobu runs as/ },
  ];
  execFileSync('mkdir', [join(base, 'real'), join(base, 'theirs')]);
  execFileSync('ln', ['-s', join(base, 'real'), join(base, 'link')]);
  execFileSync('chown', ['65534:65534', join(base, 'theirs')]);
  const ro = smallMount(t, 'ro,size=64k');
  if (ro) cases.push({ dir: ro, why: /Read-only file system/ });
  else t.diagnostic('mount not permitted: the read-only case is not run');
  for (const c of cases) {
    const r = await runKobu(['-p', '0', '--record-dir', c.dir, 'true']);
    assert.equal(r.code, 1, c.dir);
    // The library's own notices aside, one line.
    const lines = r.stderr.trim().split('\n').filter((l) => !l.startsWith('['));
    assert.equal(lines.length, 1, r.stderr);
    assert.match(lines[0], /^kobu: cannot record into .*: /);
    assert.match(r.stderr, c.why);
    assert.doesNotMatch(r.stderr + r.stdout, /Listening/);
  }
  for (const bad of ['0', '100', '-5', 'x', '99999999999999999999999']) {
    const r = await runKobu(['-p', '0', '--record-max-bytes', bad, 'true']);
    assert.equal(r.code, 255, bad);
  }
});

test('a full disk or the size bound stops the recording, not the session', async (t) => {
  const full = smallMount(t, 'size=256k');
  if (!full) {
    t.skip('mount not permitted');
    return;
  }
  const bounded = tempDir('kobu-rec-');
  const audit = join(tempDir('kobu-rec-'), 'audit.log');
  // About 400 KiB of text, more than either place takes.
  const flood = ['sh', '-c', 'head -c 300000 /dev/zero | od -v -An -tx1 | head -c 400000; echo; echo END'];
  const cases = [
    { dir: full, args: [], why: /write failed: No space left on device/ },
    { dir: bounded, args: ['--record-max-bytes', '200000'], why: /size limit reached/, max: 200000 },
  ];
  for (const c of cases) {
    const k = await serve(t, ['--audit-log', audit, '--record-dir', c.dir, ...c.args, ...flood]);
    const client = await startSession(k);
    await client.waitOutput('END');
    assert.deepEqual(await client.waitClose(), { status: 1000 });
    // Nothing was lost on the way to the browser.
    assert.ok(client.outputBytes().length > 400000);
    await k.stopClean();
    const [rec] = recordings(c.dir);
    const last = rec.events.at(-1);
    assert.equal(last[1], 'm', rec.name);
    assert.match(last[2], c.why);
    assert.ok(rec.events.length > 2);
    assert.ok(client.output().startsWith(outputText(rec)), 'what was kept is the start of the output');
    if (c.max) assert.ok(rec.size <= c.max, `${rec.size} <= ${c.max}`);
    const stops = readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.event === 'recording_stopped');
    assert.equal(stops.length, 1);
    for (const s of stops) assert.match(s.detail, c.why);
    execFileSync('rm', ['-f', audit]);
  }
});

test('a disk already full when a session starts leaves no empty recording', async (t) => {
  const full = smallMount(t, 'size=64k');
  if (!full) {
    t.skip('mount not permitted');
    return;
  }
  spawnSync('sh', ['-c', `cat /dev/zero > ${join(full, 'filler')}`]);
  const audit = join(tempDir('kobu-rec-'), 'audit.log');
  const k = await serve(t, ['--audit-log', audit, '--record-dir', full, 'sh', '-c', 'echo hello']);
  const client = await startSession(k);
  await client.waitOutput('hello');
  assert.deepEqual(await client.waitClose(), { status: 1000 });
  await k.stopClean();
  const stops = readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((e) => e.event === 'recording_stopped');
  assert.equal(stops.length, 1);
  assert.match(stops[0].detail, /write failed: No space left on device/);
  assert.deepEqual(readdirSync(full).filter((n) => n !== 'filler'), []);
});

test('--replay serves the recording and the player, with the page\'s authentication, and no session', async (t) => {
  const file = join(tempDir('kobu-rec-'), 'demo.cast');
  const cast = '{"version": 2, "width": 80, "height": 24}\n[0.5, "o", "hi\\r\\n"]\n';
  writeFileSync(file, cast);
  const refused = await runKobu(['-p', '0', '--replay', file, 'bash']);
  assert.equal(refused.code, 255);
  assert.match(refused.stderr, /starts no command/);
  assert.equal((await runKobu(['-p', '0', '--replay', join(file, 'x')])).code, 1);

  const k = await serve(t, ['-c', 'u:p', '--replay', file]);
  const auth = { authorization: `Basic ${Buffer.from('u:p').toString('base64')}` };
  const get = (path, headers = auth) => fetch(`${k.url}${path}`, { headers, redirect: 'manual' });
  const index = await get('/');
  assert.equal(index.status, 302);
  assert.equal(index.headers.get('location'), '/replay');
  const page = await get('/replay');
  assert.equal(page.status, 200);
  const html = await page.text();
  assert.match(html, /^<!DOCTYPE html>/);
  // A client without gzip gets the same page inflated.
  const plain = await new Promise((resolve, reject) => {
    httpGet(`${k.url}/replay`, { headers: auth }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ encoding: res.headers['content-encoding'], text }));
    }).on('error', reject);
  });
  assert.deepEqual(plain, { encoding: undefined, text: html });
  const body = await get('/replay.cast');
  assert.equal(body.status, 200);
  assert.equal(await body.text(), cast);
  for (const path of ['/replay', '/replay.cast']) assert.equal((await get(path, {})).status, 401, path);
  const { refused: ws } = await tryConnect(k, { headers: auth });
  assert.ok(ws, 'the WebSocket is refused');
  assert.deepEqual(k.descendants(), []);
});
