// A small FUSE file system holding one command whose start can be held up
// (stall_fs.py), for tests of starts that stall.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { tempDir, waitFor } from './kobu.mjs';

const FS = resolve(import.meta.dirname, 'stall_fs.py');

// Mounts the file system for test t (unmounted when it ends): { cmd, stall }
// where stall(5) holds the next start 5 s and stall('forever') every one
// until the end; { skip } with the reason where FUSE cannot be mounted.
export async function mountStallFs(t) {
  if (!existsSync('/dev/fuse')) return { skip: 'no /dev/fuse' };
  const dir = tempDir('kobu-stall-');
  chmodSync(dir, 0o755); // for sessions that run as another user
  const mnt = join(dir, 'mnt');
  const control = join(dir, 'stall');
  mkdirSync(mnt);
  writeFileSync(control, '0');
  const proc = spawn('/usr/bin/python3', [FS, mnt, control], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  let exited = false;
  proc.on('exit', () => (exited = true));
  t.after(() => {
    // Killing it ends every request it holds; the lazy unmount then goes.
    proc.kill('SIGKILL');
    try {
      execFileSync('fusermount3', ['-u', '-z', mnt], { stdio: 'ignore' });
    } catch {
      // gone with the process already
    }
  });
  try {
    await waitFor(() => exited || existsSync(join(mnt, 'cmd')), { timeout: 10000, what: 'the file system' });
  } catch {
    // not mounted in time: the reason below
  }
  if (exited || !existsSync(join(mnt, 'cmd'))) return { skip: `FUSE cannot be mounted here: ${err.trim() || 'no answer'}` };
  return { cmd: join(mnt, 'cmd'), stall: (value) => writeFileSync(control, String(value)) };
}
