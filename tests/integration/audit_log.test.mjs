// The audit log when its file is not what it should be or cannot keep up:
// kobu never writes through a link or into someone else's file, never tears
// a line, counts what it loses, and never hangs on a reader that stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, closeSync, constants, linkSync, openSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runKobu, tempDir, waitFor } from '../lib/kobu.mjs';
import { serve, startSession } from '../lib/ws.mjs';

const NOBODY = 65534;

// Every line of the log as JSON; a torn or joined line fails here.
function auditLines(path) {
  const text = readFileSync(path, 'utf8');
  if (text === '') return [];
  assert.ok(text.endsWith('\n'), 'the log ends with a whole line');
  return text.slice(0, -1).split('\n').map((line, i) => {
    try {
      return JSON.parse(line);
    } catch {
      throw new Error(`line ${i + 1} of the audit log is not JSON: ${JSON.stringify(line.slice(0, 300))}`);
    }
  });
}

function mkfifo(path) {
  execFileSync('mkfifo', ['-m', '0600', path]);
}

async function lostMetric(k) {
  const text = await (await fetch(`${k.url}/metrics`)).text();
  const m = text.match(/^kobu_audit_lines_lost_total (\d+)$/m);
  assert.ok(m, 'the lost-lines metric is exported');
  return Number(m[1]);
}

test('an audit log that is a link, someone else\'s file, a device or an unread FIFO refuses start-up', async (t) => {
  const dir = tempDir('kobu-audit-');
  chmodSync(dir, 0o755);  // nobody must reach its own file in here
  const victim = join(dir, 'victim');
  writeFileSync(victim, 'precious\n');
  const at = (name) => join(dir, name);
  symlinkSync(victim, at('link'));
  symlinkSync(at('missing'), at('dangling'));
  writeFileSync(at('theirs'), '');
  chownSync(at('theirs'), NOBODY, NOBODY);
  linkSync(victim, at('second-name'));
  mkfifo(at('fifo'));
  writeFileSync(at('open-to-all'), '');
  chmodSync(at('open-to-all'), 0o666);
  writeFileSync(at('nobodys'), '');
  chownSync(at('nobodys'), NOBODY, NOBODY);
  const cases = [
    { path: at('link'), why: /it is a symbolic link/ },
    { path: at('dangling'), why: /it is a symbolic link/ },
    { path: at('theirs'), why: /it is not owned by the user kobu runs as/ },
    { path: at('second-name'), why: /it has another name/ },
    { path: '/dev/full', why: /neither a regular file nor a FIFO/ },
    { path: dir, why: /neither a regular file nor a FIFO/ },
    // Nobody reads it: refused at once rather than waited for.
    { path: at('fifo'), why: /it is a FIFO that no process reads/ },
    // Opened after the drop, as the user: root's file is out of its reach,
    // and one it could write is still not its own.
    { path: victim, args: ['-u', 'nobody'], why: /Permission denied/ },
    { path: at('open-to-all'), args: ['-u', 'nobody'], why: /it is not owned by the user kobu runs as/ },
  ];
  for (const c of cases) {
    const r = await runKobu(['-p', '0', ...(c.args ?? []), '--audit-log', c.path, 'true']);
    assert.equal(r.code, 1, `${c.path}: ${r.stderr}`);
    assert.equal(r.stderr.trim().split('\n').filter((l) => !/^\[/.test(l)).length, 1, r.stderr);
    assert.match(r.stderr, new RegExp(`kobu: cannot open the audit log ${c.path}: `));
    assert.match(r.stderr, c.why);
    assert.doesNotMatch(r.stderr + r.stdout, /Listening/);
  }
  assert.equal(readFileSync(victim, 'utf8'), 'precious\n');
  // The file of the user kobu runs as is taken, and gets the lines.
  const k = await serve(t, ['-u', 'nobody', '--audit-log', at('nobodys'), 'true']);
  await k.stopClean();
  const lines = auditLines(at('nobodys'));
  assert.equal(lines[0]?.event, 'server_start', 'the user\'s own file is written');
});

test('a full disk loses whole lines, counts them and says so once; the log resumes when there is room', async (t) => {
  const mnt = tempDir('kobu-audit-mnt-');
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', mnt]).status !== 0) {
    t.skip('mount not permitted');
    return;
  }
  t.after(() => spawnSync('umount', ['-l', mnt]));
  const path = join(mnt, 'audit.log');
  const k = await serve(t, ['--metrics', '--audit-log', path, 'sh', '-c', 'echo hi']);
  const session = async () => {
    const c = await startSession(k);
    assert.deepEqual(await c.waitClose(), { status: 1000 });
  };
  await session();
  await waitFor(() => auditLines(path).some((l) => l.event === 'session_end'), { what: 'the first session in the log' });
  // Whatever room is left besides the last page of the log goes to a filler.
  const filler = join(mnt, 'filler');
  spawnSync('sh', ['-c', `cat /dev/zero > ${filler}`]);
  // Sessions go on while nothing more fits; each is several lines.
  for (let i = 0; i < 20; i++) await session();
  await k.waitLog(/kobu: cannot write the audit log .*: No space left on device; lost lines are counted/);
  await waitFor(async () => (await lostMetric(k)) > 0, { what: 'the lost lines to be counted' });
  rmSync(filler);
  await session();
  // Each count goes in as soon as a line fits again (a short one may while
  // the disk is still nearly full); with room, the last one goes in too and
  // the counts in the log add up to the metric.
  const lostIn = (lines) => lines.filter((l) => l.event === 'audit_dropped').reduce((n, l) => n + l.lines, 0);
  await waitFor(async () => {
    const lines = auditLines(path);
    return lines.at(-1).event === 'session_end' && lostIn(lines) === (await lostMetric(k));
  }, { what: 'the counts of lost lines in the log to add up to the metric' });
  await k.stopClean('SIGTERM');
  const lines = auditLines(path);
  assert.ok(lostIn(lines) > 0);
  assert.equal(lines.at(-1).event, 'server_stop');
  assert.equal(k.count('cannot write the audit log'), 1, 'said once');
});

test('a FIFO whose reader stopped reading does not keep kobu from exiting', async (t) => {
  const dir = tempDir('kobu-audit-');
  const fifo = join(dir, 'audit.fifo');
  mkfifo(fifo);
  // This test is the reader, and never reads.
  const reader = openSync(fifo, constants.O_RDWR | constants.O_NONBLOCK);
  t.after(() => closeSync(reader));
  const k = await serve(t, ['-c', 'u:p', '--audit-log', fifo, 'true']);
  // Each refused request is a line: far more than the FIFO holds.
  const wrong = { authorization: `Basic ${Buffer.from('u:wrong').toString('base64')}` };
  for (let i = 0; i < 800; i++) assert.equal((await fetch(`${k.url}/`, { headers: wrong })).status, 401);
  await k.stopClean('SIGTERM');
  assert.match(k.log, /kobu: \d+ lines could not be written to the audit log .*audit\.fifo/);
});
