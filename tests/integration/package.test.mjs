// The Debian package, made from the release build, installed on this machine
// with apt-get, then removed and purged. Only this file touches the system's
// packages; the other tests use the builds in the tree, never /usr/bin/kobu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir } from '../lib/kobu.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = join(root, 'build');
const UNITS = '/usr/lib/systemd/system';
// Held for the whole install-to-purge cycle, so that two runs on one machine
// (two checkouts, say) never install and remove under each other.
const LOCK = '/run/lock/kobu-package-test.pid';

function run(cmd, args) {
  const r = spawnSync(cmd, args, {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive', LC_ALL: 'C' },
  });
  return { status: r.status, out: `${r.stdout}${r.stderr}`, stdout: r.stdout };
}

const apt = (...args) => run('apt-get', ['-o', 'DPkg::Lock::Timeout=300', '-y', '-q', ...args]);
// dpkg's state of the package: 'installed', 'config-files' (removed, not
// purged) and so on; 'not-installed' or '' when dpkg holds nothing of it.
const packageState = () => (run('dpkg-query', ['-W', '-f=${Status}', 'kobu']).stdout ?? '').split(' ')[2] ?? '';
const onMachine = () => !['', 'not-installed'].includes(packageState());
const account = (db, name) => run('getent', [db, name]).stdout.trim();

function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Takes the lock, or returns why not.
function lock() {
  try {
    const holder = Number(readFileSync(LOCK, 'utf8'));
    if (holder && pidAlive(holder)) return `another run (pid ${holder}) is installing the package`;
    rmSync(LOCK, { force: true });
  } catch {
    // no lock file
  }
  try {
    writeFileSync(LOCK, String(process.pid), { flag: 'wx' });
    return '';
  } catch (err) {
    return err.code === 'EEXIST' ? 'another run is installing the package' : `cannot take ${LOCK}: ${err.message}`;
  }
}

// Why this machine cannot take the test, or ''.
function obstacle() {
  if (process.getuid() !== 0) return 'installing a package needs root';
  if (!existsSync(join(BUILD, 'kobu')) || !existsSync(join(BUILD, 'CMakeCache.txt'))) return 'no release build in ./build (make build)';
  if (run('dpkg-deb', ['--version']).status !== 0 || run('dpkg-shlibdeps', ['--version']).status !== 0) {
    return 'dpkg-dev is not installed (scripts/setup --test installs it)';
  }
  if (onMachine()) return 'a kobu package is already on this machine';
  if (account('passwd', 'kobu') || account('group', 'kobu')) return 'this machine already has a kobu user or group';
  return '';
}

// Enablement links to kobu's units anywhere below /etc/systemd/system.
function enablementLinks(dir = '/etc/systemd/system') {
  const found = [];
  let entries = [];
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return found;
  }
  for (const e of entries) {
    const path = join(dir, e.name);
    if (e.isDirectory()) found.push(...enablementLinks(path));
    else if (e.isSymbolicLink() && /kobu/.test(`${e.name} ${readlinkSync(path)}`)) found.push(path);
  }
  return found;
}

// Processes running the installed binary.
function installedKobuProcesses() {
  return readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      return readlinkSync(`/proc/${pid}/exe`) === '/usr/bin/kobu';
    } catch {
      return false;
    }
  });
}

const why = obstacle();

test('the Debian package installs, works, and is removed and purged without a trace', { skip: why || false }, (t) => {
  const busy = lock();
  if (busy) return t.skip(busy);
  const out = tempDir();
  t.after(() => {
    // Whatever failed, the machine is left as it was found.
    rmSync(out, { recursive: true, force: true });
    if (onMachine()) run('dpkg', ['--purge', 'kobu']);
    for (const link of enablementLinks()) rmSync(link, { force: true });
    if (account('passwd', 'kobu')) run('deluser', ['--quiet', '--system', 'kobu']);
    if (account('group', 'kobu')) run('delgroup', ['--quiet', '--system', 'kobu']);
    rmSync('/var/lib/kobu', { recursive: true, force: true });
    rmSync(LOCK, { force: true });
  });

  // Made from the release build as it is; nothing is compiled here.
  chmodSync(out, 0o755); // apt reads the file as its own unprivileged user
  const made = run(join(root, 'packaging/deb/build'), [BUILD, out]);
  assert.equal(made.status, 0, made.out);
  const deb = made.stdout.trim();
  const version = /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(readFileSync(join(BUILD, 'CMakeCache.txt'), 'utf8'))[1];
  assert.match(deb, new RegExp(`/kobu_${version.replaceAll('.', '\\.')}_[a-z0-9]+\\.deb$`));

  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
  const depends = field('Depends');
  // The runtime libraries (their package names carry the ABI version) and
  // what the maintainer scripts use.
  for (const lib of ['libwebsockets\\d+', 'libuv1', 'libjson-c\\d+', 'zlib1g', 'libssl\\d+', 'adduser']) {
    assert.match(depends, new RegExp(`(^|, )${lib}( |,|$)`), `Depends names ${lib}: ${depends}`);
  }
  const contents = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' });
  for (const f of ['./usr/bin/kobu', './usr/share/man/man1/kobu.1.gz', `.${UNITS}/kobu.service`, `.${UNITS}/kobu.socket`]) {
    assert.match(contents, new RegExp(` ${f.replaceAll('.', '\\.')}$`, 'm'), `${f} in the package`);
  }

  const installed = apt('install', '--no-install-recommends', deb);
  if (installed.status !== 0 && /Could not get lock|is locked by another process/.test(installed.out)) {
    return t.skip(`dpkg is busy: ${installed.out.trim().split('\n').pop()}`);
  }
  assert.equal(installed.status, 0, installed.out);
  assert.equal(packageState(), 'installed');

  assert.equal(run('kobu', ['--version']).stdout.trim(), `kobu version ${version}`);
  const man = run('man', ['-w', 'kobu']);
  assert.equal(man.stdout.trim(), '/usr/share/man/man1/kobu.1.gz', man.out);
  assert.match(readFileSync(`${UNITS}/kobu.service`, 'utf8'), /^ExecStart=\/usr\/bin\/kobu /m);

  // The service's user: a system account with its own group and home.
  const [, , uid, gid, , home, shell] = account('passwd', 'kobu').split(':');
  assert.ok(Number(uid) < 1000, `system uid: ${uid}`);
  assert.equal(account('group', 'kobu').split(':')[2], gid);
  assert.equal(home, '/var/lib/kobu');
  assert.equal(shell, '/bin/bash');
  assert.equal(statSync(home).uid, Number(uid));

  // Nothing runs or is enabled until the operator asks; once enabled,
  // removal takes the links away with the units.
  assert.deepEqual(installedKobuProcesses(), [], 'no process runs /usr/bin/kobu');
  assert.deepEqual(enablementLinks(), [], 'no unit is enabled');
  const enabled = run('systemctl', ['enable', 'kobu.socket']);
  assert.equal(enabled.status, 0, enabled.out);
  assert.notDeepEqual(enablementLinks(), [], 'systemctl enable made links');

  const removed = apt('remove', 'kobu');
  assert.equal(removed.status, 0, removed.out);
  for (const f of ['/usr/bin/kobu', '/usr/share/man/man1/kobu.1.gz', `${UNITS}/kobu.service`, `${UNITS}/kobu.socket`]) {
    assert.ok(!existsSync(f), `${f} removed`);
  }
  assert.deepEqual(enablementLinks(), [], 'no enablement link left');
  assert.equal(packageState(), 'config-files');
  assert.ok(account('passwd', 'kobu'), 'remove keeps the user and its files');
  assert.ok(lstatSync('/var/lib/kobu').isDirectory());

  const purged = apt('purge', 'kobu');
  assert.equal(purged.status, 0, purged.out);
  assert.ok(!onMachine(), `dpkg holds nothing of the package: ${packageState()}`);
  assert.equal(account('passwd', 'kobu'), '', 'purge deletes the user');
  assert.equal(account('group', 'kobu'), '', 'purge deletes the group');
  assert.ok(!existsSync('/var/lib/kobu'), 'purge deletes the home');
});
