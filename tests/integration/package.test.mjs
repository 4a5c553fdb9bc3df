// The Debian package, made from the release build: what lintian says of it,
// its copyright file against the page's lock file, the maintainer and
// revision its builder chooses; then installed on this machine with apt-get,
// removed and purged. Only this file touches the system's packages; the
// other tests use the builds in the tree, never /usr/bin/kobu.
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
  if (!existsSync(join(BUILD, 'kobu')) || !existsSync(join(BUILD, 'version.txt'))) return 'no release build in ./build (make build)';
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

// Why the package cannot be made and checked here (no root needed), or ''.
function packagingObstacle() {
  if (!existsSync(join(BUILD, 'kobu')) || !existsSync(join(BUILD, 'version.txt'))) return 'no release build in ./build (make build)';
  if (run('dpkg-deb', ['--version']).status !== 0 || run('dpkg-shlibdeps', ['--version']).status !== 0) {
    return 'dpkg-dev is not installed (scripts/setup --test installs it)';
  }
  if (run('lintian', ['--version']).status !== 0) return 'lintian is not installed (scripts/setup --test installs it)';
  return '';
}

// The build's version, and the package's with the default revision.
const upstreamVersion = () => readFileSync(join(BUILD, 'version.txt'), 'utf8').trim();

// Makes the package from the release build into dir; env adds to the
// builder's environment (MAINTAINER, DEB_REVISION).
function makeDeb(dir, env = {}) {
  const r = spawnSync(join(root, 'packaging/deb/build'), [BUILD, dir], {
    encoding: 'utf8',
    env: { ...process.env, MAINTAINER: '', DEBEMAIL: '', DEB_REVISION: '', LC_ALL: 'C', ...env },
  });
  return { status: r.status, out: `${r.stdout}${r.stderr}`, deb: r.stdout.trim() };
}

// The paragraphs of a machine-readable copyright file, as field maps (a
// field's continuation lines joined to it with newlines).
function paragraphs(text) {
  return text
    .trim()
    .split(/\n\s*\n/)
    .map((block) => {
      const fields = {};
      let last = null;
      for (const line of block.split('\n')) {
        if (/^\s/.test(line) && last) fields[last] += `\n${line.trim()}`;
        else {
          const i = line.indexOf(':');
          last = line.slice(0, i);
          fields[last] = line.slice(i + 1).trim();
        }
      }
      return fields;
    });
}

test('the package passes lintian and its copyright file covers every bundled package', { skip: packagingObstacle() || false }, () => {
  const out = tempDir();
  try {
    const made = makeDeb(out);
    assert.equal(made.status, 0, made.out);
    const version = `${upstreamVersion()}-1`;
    assert.match(made.deb, new RegExp(`/kobu_${version.replaceAll('.', '\\.')}_[a-z0-9]+\\.deb$`));
    assert.equal(execFileSync('dpkg-deb', ['-f', made.deb, 'Version'], { encoding: 'utf8' }).trim(), version);

    // Errors and warnings fail; the informational tags do not.
    const lint = run('lintian', ['--fail-on', 'error,warning', made.deb]);
    assert.equal(lint.status, 0, `lintian:\n${lint.out}`);
    assert.doesNotMatch(lint.out, /^[EW]: /m, lint.out);

    const unpacked = join(out, 'root');
    execFileSync('dpkg-deb', ['-x', made.deb, unpacked]);
    const copyright = readFileSync(join(unpacked, 'usr/share/doc/kobu/copyright'), 'utf8');
    const [header, own, ...bundled] = paragraphs(copyright);
    assert.match(header.Format, /copyright-format\/1\.0/);
    assert.equal(own.Files, '*');
    assert.match(own.Copyright, /the kobu authors/);
    assert.match(own.License, /^Expat\n/);
    const lock = JSON.parse(readFileSync(join(root, 'html/package-lock.json'), 'utf8'));
    const page = Object.entries(lock.packages).filter(([key, p]) => key && !p.dev);
    assert.ok(page.length >= 10, `the lock file's page packages: ${page.length}`);
    for (const [key, { version: v, license }] of page) {
      const name = key.replace(/^.*node_modules\//, '');
      const p = bundled.find((q) => q.Files === `html/${key}/*`);
      assert.ok(p, `a paragraph for ${name}`);
      assert.match(p.Comment, new RegExp(`^${name.replaceAll('.', '\\.')} ${v.replaceAll('.', '\\.')},`), name);
      assert.ok(p.Copyright, `${name} has a copyright`);
      const debianName = { MIT: 'Expat', 'Apache-2.0': 'Apache-2.0', ISC: 'ISC', 'BSD-2-Clause': 'BSD-2-clause', 'BSD-3-Clause': 'BSD-3-clause' };
      assert.equal(p.License.split('\n')[0], debianName[license], name);
      assert.ok(p.License.split('\n').length > 1, `${name}'s license text or where to find it`);
    }
    assert.equal(bundled.length, page.length, 'no paragraph for a package the page does not carry');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('the maintainer and the revision are the builder\'s to choose', { skip: packagingObstacle() || false }, () => {
  const out = tempDir();
  try {
    const cases = [
      { env: {}, maintainer: 'kobu authors <kobu@example.org>', revision: '1' },
      { env: { DEBEMAIL: 'pat@example.net', DEBFULLNAME: 'Pat Doe' }, maintainer: 'Pat Doe <pat@example.net>', revision: '1' },
      { env: { MAINTAINER: 'Jo Roe <jo@example.com>', DEBEMAIL: 'pat@example.net', DEB_REVISION: '2' }, maintainer: 'Jo Roe <jo@example.com>', revision: '2' },
      { env: { MAINTAINER: 'kobu developers <kobu@localhost>' }, refused: /MAINTAINER must read/ },
      { env: { MAINTAINER: 'no address' }, refused: /MAINTAINER must read/ },
      { env: { DEB_REVISION: '1 2' }, refused: /is not a Debian version/ },
    ];
    for (const { env, maintainer, revision, refused } of cases) {
      const what = JSON.stringify(env);
      const made = makeDeb(out, env);
      if (refused) {
        assert.equal(made.status, 1, what);
        assert.match(made.out, refused, what);
        continue;
      }
      assert.equal(made.status, 0, `${what}: ${made.out}`);
      const field = (name) => execFileSync('dpkg-deb', ['-f', made.deb, name], { encoding: 'utf8' }).trim();
      assert.equal(field('Maintainer'), maintainer, what);
      assert.equal(field('Version'), `${upstreamVersion()}-${revision}`, what);
      const changelog = execFileSync('sh', ['-c', `dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/doc/kobu/changelog.Debian.gz | gzip -d`, 'sh', made.deb], {
        encoding: 'utf8',
      });
      assert.match(changelog, new RegExp(`^kobu \\(${upstreamVersion().replaceAll('.', '\\.')}-${revision}\\) `), what);
      assert.match(changelog, new RegExp(`^ -- ${maintainer.replace(/[.+()]/g, '\\$&')}  \\w{3}, `, 'm'), what);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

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
  const made = makeDeb(out);
  assert.equal(made.status, 0, made.out);
  const deb = made.deb;
  const version = upstreamVersion();

  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
  const depends = field('Depends');
  // The runtime libraries (their package names carry the ABI version) and
  // what the maintainer scripts use.
  for (const lib of ['libwebsockets\\d+', 'libuv1', 'libjson-c\\d+', 'zlib1g', 'libssl\\d+', 'adduser']) {
    assert.match(depends, new RegExp(`(^|, )${lib}( |,|$)`), `Depends names ${lib}: ${depends}`);
  }
  const contents = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' });
  for (const f of ['./usr/bin/kobu', './usr/share/man/man1/kobu.1.gz', `.${UNITS}/kobu.service`, `.${UNITS}/kobu.socket`,
    './usr/share/doc/kobu/copyright', './usr/share/doc/kobu/changelog.Debian.gz']) {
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

  // Removal masks both units, so that the enablement that stays (until
  // purge, or a reinstall that restores it) cannot start anything.
  const removed = apt('remove', 'kobu');
  assert.equal(removed.status, 0, removed.out);
  for (const f of ['/usr/bin/kobu', '/usr/share/man/man1/kobu.1.gz', `${UNITS}/kobu.service`, `${UNITS}/kobu.socket`]) {
    assert.ok(!existsSync(f), `${f} removed`);
  }
  for (const unit of ['kobu.socket', 'kobu.service']) {
    assert.equal(readlinkSync(`/etc/systemd/system/${unit}`), '/dev/null', `${unit} masked`);
  }
  assert.equal(packageState(), 'config-files');
  assert.ok(account('passwd', 'kobu'), 'remove keeps the user and its files');
  assert.ok(lstatSync('/var/lib/kobu').isDirectory());

  // Installed again, the units are unmasked and the operator's enablement
  // is back; purge from there takes everything.
  const again = apt('install', '--no-install-recommends', deb);
  assert.equal(again.status, 0, again.out);
  for (const unit of ['kobu.socket', 'kobu.service']) assert.ok(!existsSync(`/etc/systemd/system/${unit}`), `${unit} unmasked`);
  assert.deepEqual(enablementLinks(), ['/etc/systemd/system/sockets.target.wants/kobu.socket'], 'the enablement is back');

  const purged = apt('purge', 'kobu');
  assert.equal(purged.status, 0, purged.out);
  assert.ok(!onMachine(), `dpkg holds nothing of the package: ${packageState()}`);
  assert.equal(account('passwd', 'kobu'), '', 'purge deletes the user');
  assert.equal(account('group', 'kobu'), '', 'purge deletes the group');
  assert.ok(!existsSync('/var/lib/kobu'), 'purge deletes the home');
  assert.deepEqual(enablementLinks(), [], 'purge leaves no enablement link and no mask');
});
