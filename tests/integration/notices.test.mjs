// The notices the build gathers from the bundled packages (html/notices.mjs):
// on small fixture trees of installed packages, which packages stop the
// build and why, and what the plain text and the Debian copyright file carry
// of the ones that pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from '../lib/kobu.mjs';
import { debianCopyright, plainText, readPackages } from '../../html/notices.mjs';

const MIT = (holder) =>
  `MIT License\n\nCopyright (c) 2020 ${holder}\n\nPermission is hereby granted, free of charge, to any person obtaining a copy\nof this software, to deal in the Software without restriction.\n`;
const APACHE = '                 Apache License\n           Version 2.0, January 2004\n\n   TERMS AND CONDITIONS FOR USE\n';
const GPL = '                    GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007\n\n Copyright (C) 2007 Free Software Foundation, Inc.\n';

// Writes node_modules/<name> with its package.json and files below root, and
// returns its lock key.
function install(root, name, pkg, files = {}) {
  const key = `node_modules/${name}`;
  mkdirSync(join(root, key), { recursive: true });
  writeFileSync(join(root, key, 'package.json'), JSON.stringify({ name, version: '1.0.0', ...pkg }));
  for (const [file, text] of Object.entries(files)) writeFileSync(join(root, key, file), text);
  return key;
}

test('a bundled package stops the build unless its license is allowed and its own file says so', () => {
  const cases = [
    { name: 'mit', pkg: { license: 'MIT' }, files: { LICENSE: MIT('Ann') }, fault: null },
    { name: 'isc-md', pkg: { license: 'ISC' }, files: { 'LICENSE.md': 'Copyright 2021 Bo\n\nPermission to use, copy, modify, and/or distribute this software' }, fault: null },
    { name: 'gpl', pkg: { license: 'GPL-3.0' }, files: { LICENSE: GPL }, fault: /^gpl: license GPL-3.0 is not one of MIT, ISC, BSD-2-Clause, BSD-3-Clause, Apache-2.0$/ },
    { name: 'dual', pkg: { license: '(MIT OR GPL-2.0)' }, files: { LICENSE: MIT('Cy') }, fault: /^dual: license \(MIT OR GPL-2.0\) is not one of/ },
    { name: 'legacy', pkg: { licenses: [{ type: 'MIT' }] }, files: { LICENSE: MIT('Di') }, fault: /^legacy: license \[\{"type":"MIT"\}\] is not one of/ },
    { name: 'bare', pkg: { license: 'MIT' }, files: { 'README.md': 'MIT' }, fault: /^bare: ships no license file \(LICENSE, LICENCE or COPYING\)$/ },
    { name: 'mislabelled', pkg: { license: 'MIT' }, files: { COPYING: GPL }, fault: /^mislabelled: node_modules\/mislabelled\/COPYING does not read like the MIT license it declares$/ },
    { name: 'nobody', pkg: { license: 'Apache-2.0' }, files: { LICENSE: APACHE }, fault: /^nobody: no copyright line in its license file and no author$/ },
    { name: 'drifted', pkg: { license: 'MIT', version: '1.0.1' }, files: { LICENSE: MIT('Ed') }, fault: /^drifted: 1\.0\.1 is installed, package-lock\.json holds 1\.0\.0 \(run scripts\/setup\)$/ },
  ];
  for (const { name, pkg, files, fault } of cases) {
    const root = tempDir();
    try {
      const key = install(root, name, pkg, files);
      const lock = { packages: { '': {}, [key]: { version: '1.0.0' } } };
      const { faults } = readPackages(root, [key], lock);
      if (fault) {
        assert.equal(faults.length, 1, `${name}: ${faults}`);
        assert.match(faults[0], fault, name);
      } else {
        assert.deepEqual(faults, [], name);
      }
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }

  // Missing from the lock file altogether.
  const root = tempDir();
  try {
    const key = install(root, 'stray', { license: 'MIT' }, { LICENSE: MIT('Fi') });
    assert.deepEqual(readPackages(root, [key], { packages: {} }).faults, ['stray: bundled, but not in package-lock.json']);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('what the notices carry: the license texts, a borrowed file, the NOTICE, the copyright holders', () => {
  const root = tempDir();
  try {
    const keys = [
      install(root, 'core', { license: 'MIT', repository: { url: 'git+https://example.org/core.git' } }, { LICENSE: MIT('The core authors') }),
      // an addon of the same repository that ships no file of its own
      install(root, 'core-addon', { license: 'MIT', repository: 'https://example.org/core/tree/main/addons/a' }),
      // the same situation, but another project's: no borrowing
      install(root, 'core-lookalike', { license: 'MIT', repository: 'https://example.org/corex' }),
      install(root, 'zm', { license: 'Apache-2.0', author: { name: 'Zed', url: 'https://zed.example' } }, { LICENSE: APACHE, NOTICE: 'zm\nThis product includes software by Zed.\n' }),
    ];
    const lock = { packages: Object.fromEntries(keys.map((k) => [k, { version: '1.0.0' }])) };
    const first = readPackages(root, keys, lock);
    assert.deepEqual(first.faults, ['core-lookalike: ships no license file (LICENSE, LICENCE or COPYING)']);

    const { packages, faults } = readPackages(root, keys.filter((k) => !k.endsWith('lookalike')), lock);
    assert.deepEqual(faults, []);
    const own = MIT('2026 the kobu authors').replace('2020 ', '');
    const text = plainText(own, packages);
    assert.ok(text.includes(own.trim()), "kobu's own license");
    assert.match(text, /\ncore-addon 1\.0\.0\n-{16}\nLicense: MIT\n[^]*License file: the one of core, from the same repository\n\nMIT License\n\nCopyright \(c\) 2020 The core authors\n/);
    assert.match(text, /\nzm 1\.0\.0\n-{8}\nLicense: Apache-2\.0\nCopyright: Zed \(https:\/\/zed\.example\) \(the author in its package\.json\)\n/);
    assert.ok(text.includes(`${APACHE.trimEnd()}\n\nNOTICE\n\nzm\nThis product includes software by Zed.\n`), 'the Apache license text, then its NOTICE');

    const copyright = debianCopyright(own, packages);
    assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
    assert.match(copyright, /\n\nFiles: \*\nCopyright: 2026 the kobu authors\nLicense: Expat\n MIT License\n \.\n/);
    assert.match(copyright, /\n\nFiles: html\/node_modules\/core-addon\/\*\nCopyright: 2020 The core authors\nLicense: Expat\n MIT License\n/);
    // Debian carries the Apache license's text itself; the NOTICE still goes with the package.
    assert.match(
      copyright,
      /\n\nFiles: html\/node_modules\/zm\/\*\nCopyright: Zed \(https:\/\/zed\.example\)\nLicense: Apache-2\.0\n On Debian systems the full text of the license is in\n \/usr\/share\/common-licenses\/Apache-2\.0\.\nComment: zm 1\.0\.0, bundled into the page\.\n \.\n NOTICE:\n zm\n This product includes software by Zed\.\n$/,
    );
    assert.doesNotMatch(copyright, /TERMS AND CONDITIONS/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
