// Turns the manual page's Markdown source into roff for man(1).
// usage: node tools/man.mjs SOURCE.md OUTPUT.1 VERSION
//
// The dialect is small on purpose:
//   # name(section) -- summary      the title line (first line)
//   ## HEADING                      a section
//   blank-line separated text       paragraphs
//   `code`, **bold**, *italic*      inline fonts
//   a line of `term` text followed by a line starting ": "
//                                   a tagged paragraph (option lists); each
//                                   further ": " line is another paragraph
//                                   of the same item
//   ``` ... ```                     a literal block, indented
import { readFileSync, writeFileSync } from 'node:fs';

const [source, output, version = ''] = process.argv.slice(2);
if (!source || !output) {
  console.error('usage: man.mjs SOURCE.md OUTPUT.1 VERSION');
  process.exit(2);
}

// Escapes text for roff: backslashes, hyphens (so they stay minus signs in
// options) and a leading dot or quote, which would start a request.
function escape(text) {
  return text.replace(/\\/g, '\\e').replace(/-/g, '\\-');
}

function inline(text) {
  const out = [];
  const re = /`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    out.push(escape(text.slice(last, m.index)));
    if (m[1] !== undefined) out.push(`\\fB${escape(m[1])}\\fR`);
    else if (m[2] !== undefined) out.push(`\\fB${escape(m[2])}\\fR`);
    else out.push(`\\fI${escape(m[3])}\\fR`);
    last = m.index + m[0].length;
  }
  out.push(escape(text.slice(last)));
  const line = out.join('');
  return /^[.']/.test(line) ? `\\&${line}` : line;
}

const lines = readFileSync(source, 'utf8').split('\n');
const title = /^# (\S+)\((\d)\) -- (.*)$/.exec(lines[0]);
if (!title) {
  console.error(`${source}: the first line must be "# name(section) -- summary"`);
  process.exit(1);
}
const date = new Date(Number(process.env.SOURCE_DATE_EPOCH || 0) * 1000 || Date.now()).toISOString().slice(0, 10);
const roff = [
  `.\\" Generated from ${source.split('/').pop()}; edit that file instead.`,
  `.TH ${title[1].toUpperCase()} ${title[2]} "${date}" "${title[1]} ${version}" "User Commands"`,
];

let paragraph = [];
function flush() {
  if (paragraph.length) {
    roff.push('.PP', ...paragraph.map(inline));
    paragraph = [];
  }
}

for (let i = 1; i < lines.length; i++) {
  const line = lines[i];
  if (line.startsWith('```')) {
    flush();
    roff.push('.PP', '.RS 4', '.nf');
    for (i++; i < lines.length && !lines[i].startsWith('```'); i++) roff.push(`\\&${escape(lines[i])}`);
    roff.push('.fi', '.RE');
  } else if (line.startsWith('## ')) {
    flush();
    roff.push(`.SH ${escape(line.slice(3).toUpperCase())}`);
  } else if (line.trim() === '') {
    flush();
  } else if (i + 1 < lines.length && lines[i + 1].startsWith(': ')) {
    flush();
    roff.push('.TP', inline(line));
    // Each further ": " line starts another paragraph of the same item.
    const body = i + 1;
    for (i = body; i < lines.length && lines[i].trim() !== ''; i++) {
      if (i > body && lines[i].startsWith(': ')) roff.push('.IP');
      roff.push(inline(lines[i].replace(/^: /, '')));
    }
  } else {
    paragraph.push(line);
  }
}
flush();
writeFileSync(output, `${roff.join('\n')}\n`);
