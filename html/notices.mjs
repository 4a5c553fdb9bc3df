// Gathers the notices of the third-party code that the page carries: kobu's
// own license, then, for every npm package that the page, its chunks or the
// recording player actually bundle, its name, version, license, copyright
// lines, license file and NOTICE file, as the installed package ships them.
// Writes them twice: as plain text, which kobu embeds and serves at
// <base>/licenses.txt, and as a Debian copyright file in the machine-readable
// format, for the package.
// Fails (status 1, one line per fault) when a bundled package is missing from
// package-lock.json or installed at another version, declares a license
// outside the allow-list, or ships no license file that says what it
// declares: nothing may be bundled whose terms nobody has read.
// Usage: node notices.mjs <licenses.txt> <copyright>
import { build } from 'esbuild';
import { mkdirSync, readdirSync, readFileSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundleOptions, chunkNames, stylesheetFiles } from './build.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The licenses kobu may carry, with a phrase that the license text must hold
// (so that a file saying something else than its package.json is caught),
// and the name the Debian copyright format gives each.
const ALLOWED = {
  MIT: { phrase: /Permission is hereby granted, free of charge/i, debian: 'Expat' },
  ISC: { phrase: /Permission to use, copy, modify, and(\/or)? distribute/i, debian: 'ISC' },
  'BSD-2-Clause': { phrase: /Redistribution and use in source and binary forms/i, debian: 'BSD-2-clause' },
  'BSD-3-Clause': { phrase: /Neither the name of/i, debian: 'BSD-3-clause' },
  'Apache-2.0': { phrase: /Apache License\s+Version 2\.0/i, debian: 'Apache-2.0' },
};
// Debian systems carry this one's text already; the copyright file points
// there instead of repeating it, as Debian's policy asks.
const COMMON_LICENSES = { 'Apache-2.0': '/usr/share/common-licenses/Apache-2.0' };

const LICENSE_FILE = /^(licen[cs]e|copying)([.-].*)?$/i;
const NOTICE_FILE = /^notice(\..*)?$/i;

// Every entry the page is built from: the page, the recording player and
// each chunk.
function entries() {
  return ['src/index.tsx', 'src/replay-main.ts', ...chunkNames().map((name) => `src/chunks/${name}.ts`)];
}

// The package directory (as package-lock.json keys it, "node_modules/x" or
// "node_modules/a/node_modules/b") that a file below html/ belongs to, or
// null for kobu's own sources.
function packageOf(file) {
  const m = /^(.*node_modules\/(?:@[^/]+\/)?[^/]+)\//.exec(file.replaceAll('\\', '/'));
  return m ? m[1] : null;
}

// The lock keys of every package whose files end up in the page, read from
// what esbuild reports it bundled, plus the packages the stylesheet reads.
async function bundledPackages() {
  const found = new Set();
  for (const entry of entries()) {
    const result = await build({ ...bundleOptions([], entry), metafile: true, absWorkingDir: here });
    for (const input of Object.keys(result.metafile.inputs)) {
      const key = packageOf(input);
      if (key) found.add(key);
    }
  }
  for (const file of stylesheetFiles()) {
    const key = packageOf(relative(here, file));
    if (key) found.add(key);
  }
  return [...found].sort();
}

// Line ends made Unix ones, trailing blanks and blank lines around the text
// dropped; the first line keeps its indent (a centred title stays centred).
const normalText = (text) =>
  text
    .replace(/\r\n?/g, '\n')
    .replace(/[ \t]+$/gm, '')
    .replace(/^\s*\n/, '')
    .trimEnd();

function readText(file) {
  return normalText(readFileSync(file, 'utf8'));
}

// The repository a package.json names, as a comparable URL.
function repositoryOf(pkg) {
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  if (!repo) return '';
  return repo
    .replace(/^git\+/, '')
    .replace(/^git:\/\//, 'https://')
    .replace(/\.git$/, '')
    .replace(/\/+$/, '');
}

function authorOf(pkg) {
  const a = pkg.author;
  if (!a) return '';
  if (typeof a === 'string') return a;
  return [a.name, a.email && `<${a.email}>`, a.url && `(${a.url})`].filter(Boolean).join(' ');
}

// The lines of a license text that state a copyright, not the clause that
// grants one nor the appendix's blank template.
function copyrightLines(text) {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => /^(copyright\s*)?(\(c\)|©|copyright)\s*(\(c\)|©)?\s*\d{4}/i.test(line));
}

const filesIn = (dir, pattern) =>
  readdirSync(dir)
    .filter((f) => pattern.test(f))
    .sort();

// Reads one bundled package below root; faults go to the list, and the
// package is still returned with what could be read.
function describe(root, key, lock, faults) {
  const dir = join(root, key);
  const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const name = pkg.name;
  const locked = lock.packages[key];
  if (!locked) faults.push(`${name}: bundled, but not in package-lock.json`);
  else if (locked.version !== pkg.version)
    faults.push(`${name}: ${pkg.version} is installed, package-lock.json holds ${locked.version} (run scripts/setup)`);
  const license = typeof pkg.license === 'string' ? pkg.license : '';
  if (!ALLOWED[license])
    faults.push(`${name}: license ${license || JSON.stringify(pkg.license ?? pkg.licenses ?? null)} is not one of ${Object.keys(ALLOWED).join(', ')}`);
  const licenseFiles = filesIn(dir, LICENSE_FILE);
  return {
    key,
    dir,
    name,
    version: pkg.version,
    license,
    repository: repositoryOf(pkg),
    author: authorOf(pkg),
    licenseFile: licenseFiles.length ? join(dir, licenseFiles[0]) : null,
    licenseFrom: '',
    notices: filesIn(dir, NOTICE_FILE).map((f) => readText(join(dir, f))),
  };
}

// A package of a larger project may ship without a license file of its own
// (the project's addons, published from subdirectories of one repository):
// it takes the file of a bundled package whose repository holds its own and
// that declares the same license. Any other package without one is a fault.
function borrowLicenseFiles(packages, faults) {
  for (const p of packages) {
    if (p.licenseFile) continue;
    const parent = packages.find(
      (q) => q !== p && q.licenseFile && q.repository && q.license === p.license && p.repository.startsWith(`${q.repository}/`),
    );
    if (parent) {
      p.licenseFile = parent.licenseFile;
      p.licenseFrom = parent.name;
    } else {
      faults.push(`${p.name}: ships no license file (LICENSE, LICENCE or COPYING)`);
    }
  }
}

function readLicense(root, p, faults) {
  if (!p.licenseFile) return;
  p.text = readText(p.licenseFile);
  const allowed = ALLOWED[p.license];
  if (allowed && !allowed.phrase.test(p.text))
    faults.push(`${p.name}: ${relative(root, p.licenseFile)} does not read like the ${p.license} license it declares`);
  p.copyright = copyrightLines(p.text);
  // Without a line of its own, the holder is the author package.json names.
  p.copyrightByAuthor = p.copyright.length === 0 && !!p.author;
  if (p.copyrightByAuthor) p.copyright = [p.author];
  if (p.copyright.length === 0) faults.push(`${p.name}: no copyright line in its license file and no author`);
}

function heading(text, rule) {
  return `${text}\n${rule.repeat(text.length)}\n`;
}

export function plainText(own, packages) {
  let out = heading('Licenses of kobu and of the code it carries', '=');
  out += `\n${heading('kobu', '-')}License: MIT\n\n${own}\n\n`;
  out +=
    'The page that kobu serves bundles the packages below. Each keeps its own\n' +
    'license, copyright and notices, given here as the package ships them.\n';
  for (const p of packages) {
    out += `\n${heading(`${p.name} ${p.version}`, '-')}License: ${p.license}\n`;
    if (p.copyrightByAuthor) out += `Copyright: ${p.author} (the author in its package.json)\n`;
    if (p.repository) out += `Source: ${p.repository}\n`;
    if (p.licenseFrom) out += `License file: the one of ${p.licenseFrom}, from the same repository\n`;
    out += `\n${p.text}\n`;
    for (const notice of p.notices) out += `\nNOTICE\n\n${notice}\n`;
  }
  return out;
}

// A multi-line field's continuation lines: one space in front, "." for an
// empty line.
function fieldLines(text) {
  return text
    .split('\n')
    .map((line) => (line.trim() === '' ? ' .' : ` ${line.replaceAll('\t', '    ')}`))
    .join('\n');
}

// "Copyright (c) 2017-2019, X" becomes "2017-2019, X", as the format has it.
function copyrightField(lines) {
  const holders = lines.map((line) =>
    line.replace(/^(copyright\s*)?((\(c\)|©)\s*)?(copyright\s*)?((\(c\)|©)\s*)?/i, '').replace(/\s+/g, ' '),
  );
  return `Copyright: ${holders[0]}${holders.slice(1).map((h) => `\n ${h}`).join('')}`;
}

export function debianCopyright(own, packages) {
  const paragraphs = [
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n' +
      'Upstream-Name: kobu\n' +
      'Comment: /usr/bin/kobu carries the web page it serves, and the page bundles\n' +
      ' the npm packages below (name and version in each comment); kobu also\n' +
      ' serves these notices at <base>/licenses.txt.',
    `Files: *\n${copyrightField(copyrightLines(own))}\nLicense: Expat\n${fieldLines(own)}`,
  ];
  for (const p of packages) {
    const common = COMMON_LICENSES[p.license];
    const text = common
      ? ` On Debian systems the full text of the license is in\n ${common}.`
      : fieldLines(p.text);
    let comment = `${p.name} ${p.version}, bundled into the page.`;
    if (p.licenseFrom) comment += `\n The package ships no license file; this is the one of ${p.licenseFrom},\n from the same repository.`;
    for (const notice of p.notices) comment += `\n .\n NOTICE:\n${fieldLines(notice)}`;
    paragraphs.push(
      `Files: html/${p.key}/*\n${copyrightField(p.copyright)}\nLicense: ${ALLOWED[p.license].debian}\n${text}\nComment: ${comment}`,
    );
  }
  return `${paragraphs.join('\n\n')}\n`;
}

// Written under a temporary name and renamed, so that a failed run never
// leaves a truncated file that looks up to date.
function writeAtomically(file, text) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(`${file}.tmp`, text);
  renameSync(`${file}.tmp`, file);
}

// The packages (lock keys below root, as in package-lock.json) read and
// checked: each with its name, version, license, license text, copyright
// lines and notices; faults lists every reason the build must stop.
export function readPackages(root, keys, lock) {
  const faults = [];
  const packages = keys.map((key) => describe(root, key, lock, faults));
  borrowLicenseFiles(packages, faults);
  for (const p of packages) readLicense(root, p, faults);
  return { packages, faults };
}

async function main() {
  const [textOut, copyrightOut] = process.argv.slice(2);
  if (!textOut || !copyrightOut) {
    console.error('usage: node notices.mjs <licenses.txt> <copyright>');
    process.exit(2);
  }
  const lock = JSON.parse(readFileSync(join(here, 'package-lock.json'), 'utf8'));
  const own = readText(resolve(here, '../LICENSE'));
  const { packages, faults } = readPackages(here, await bundledPackages(), lock);
  if (faults.length) {
    for (const fault of faults) console.error(`notices.mjs: ${fault}`);
    process.exit(1);
  }
  writeAtomically(resolve(textOut), plainText(own, packages));
  writeAtomically(resolve(copyrightOut), debianCopyright(own, packages));
  console.log(`notices.mjs: ${packages.length} bundled packages: ${packages.map((p) => `${p.name} ${p.version} (${p.license})`).join(', ')}`);
}

// Run as a script; the tests import the functions above.
if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
