// The recording player's reading of a recording (parseCast, parseSize in
// html/src/replay.ts), which runs in the browser on whatever file --replay
// serves. libFuzzer cannot run TypeScript, so this is a small mutation
// fuzzer of its own: it bundles the parser as the page does, then mutates
// seed recordings with a seeded random generator for a bounded time.
//
//   node fuzz/cast_fuzz.mjs [-max_total_time=S] [-seed=N] [-artifact_prefix=P] [DIR...]
//
// Seeds are the files in the DIRs. Checked for every input:
// - parseCast returns, or throws an Error of its own ("the recording is
//   empty", "not an asciicast v2 recording"), nothing else;
// - the size is whole numbers of columns and rows within parseSize's range;
// - events are in time order, every time finite and not negative, and the
//   duration is the last event's time; code and data are strings;
// - parseSize gives null or two whole numbers from 1 to 9999, and only for
//   "COLSxROWS";
// - no input takes more than max_input_ms.
// A failing input is written to P + "crash-" + its hash and the exit status
// is 1. The last line gives the run count as libFuzzer does.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const html = resolve(here, '../html');
const { build } = createRequire(join(html, 'package.json'))('esbuild');

const max_input_bytes = 64 * 1024;
const max_input_ms = 2000;
const max_corpus = 2000;

function option(name, fallback) {
  const arg = process.argv.find((a) => a.startsWith(`-${name}=`));
  return arg ? arg.slice(name.length + 2) : fallback;
}
const seconds = Number(option('max_total_time', '60'));
let state = Number(option('seed', String(Date.now() % 2 ** 31))) >>> 0 || 1;
const artifactPrefix = option('artifact_prefix', './');
const dirs = process.argv.slice(2).filter((a) => !a.startsWith('-'));

// The parser as the page bundles it; the terminal it draws in is left out,
// since only the reading of the file is under test.
const bundled = await build({
  entryPoints: [join(html, 'src/replay.ts')],
  bundle: true,
  write: false,
  format: 'esm',
  platform: 'neutral',
  logLevel: 'silent',
  plugins: [{
    name: 'no-terminal',
    setup(b) {
      b.onResolve({ filter: /^@xterm\// }, (args) => ({ path: args.path, namespace: 'stub' }));
      b.onLoad({ filter: /.*/, namespace: 'stub' }, () => ({ contents: 'export class Terminal {}', loader: 'js' }));
    },
  }],
});
const { parseCast, parseSize } = await import(
  `data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString('base64')}`);

// xorshift32: the same seed gives the same run.
function random(n) {
  state ^= state << 13;
  state ^= state >>> 17;
  state ^= state << 5;
  state >>>= 0;
  return state % n;
}

const ownErrors = new Set(['the recording is empty', 'not an asciicast v2 recording']);

class Finding extends Error {}
function check(ok, what) {
  if (!ok) throw new Finding(what);
}

const sizeRange = (n) => Number.isInteger(n) && n >= 1 && n <= 9999;

function checkCast(text) {
  let cast;
  try {
    cast = parseCast(text);
  } catch (e) {
    check(e instanceof Error && e.constructor === Error && ownErrors.has(e.message),
      `parseCast threw something not its own: ${e?.name}: ${e?.message}`);
    return 'error:' + e.message;
  }
  check(sizeRange(cast.width) && sizeRange(cast.height), `size ${cast.width}x${cast.height}`);
  check(cast.title === undefined || typeof cast.title === 'string', 'title is not a string');
  check(Array.isArray(cast.events), 'events is not an array');
  let last = 0;
  for (const e of cast.events) {
    check(typeof e.time === 'number' && Number.isFinite(e.time) && e.time >= 0, `event time ${e.time}`);
    check(e.time >= last, `event at ${e.time} after one at ${last}`);
    check(typeof e.code === 'string' && typeof e.data === 'string', 'event code or data is not a string');
    last = e.time;
  }
  check(cast.duration === last, `duration ${cast.duration}, last event at ${last}`);
  return `events:${Math.min(cast.events.length, 8)}:${cast.events.map((e) => e.code).slice(0, 4).join('')}`;
}

function checkSize(text) {
  const size = parseSize(text);
  if (size === null) return;
  check(Array.isArray(size) && size.length === 2 && sizeRange(size[0]) && sizeRange(size[1]),
    `parseSize(${JSON.stringify(text)}) gave ${JSON.stringify(size)}`);
  check(/^[0-9]+x[0-9]+$/.test(text), `parseSize took ${JSON.stringify(text)}`);
}

// What recordings are made of, and the values that have broken readers.
const tokens = [
  '\n', '\r\n', '\r', ' ', '"', '\\', '[', ']', '{', '}', ',', ':', '0', '-1', '1e999', '-1e999', '1e-320',
  '9007199254740993', 'NaN', 'null', 'true', '"o"', '"r"', '"i"', '"m"', '"80x24"', '"0x0"', '"99999x1"',
  '{"version": 2, "width": 80, "height": 24}', '{"version":2}', '{"version":"2"}', '"width": 1e999',
  '"height": -3', '"width": 0.5', '"title": {}', '[0.5, "o", "hi"]', '[1e999, "o", "x"]', '[-1, "o", "x"]',
  '[2, "r", "100x40"]', '\u2028', '\ufeff', '\u0000', '\ud800', '\x1b[2J', '__proto__', '"constructor"',
];

function mutate(input) {
  let s = input;
  const steps = 1 + random(4);
  for (let k = 0; k < steps; k++) {
    const at = random(s.length + 1);
    switch (random(8)) {
      case 0: s = s.slice(0, at) + tokens[random(tokens.length)] + s.slice(at); break;
      case 1: s = s.slice(0, at) + s.slice(at + 1 + random(16)); break;
      case 2: s = s.slice(0, at) + String.fromCharCode(random(0x80)) + s.slice(at + 1); break;
      case 3: s = s.slice(0, at) + String.fromCharCode(random(0x10000)) + s.slice(at); break;
      case 4: { // a line repeated or moved
        const lines = s.split('\n');
        const i = random(lines.length);
        lines.splice(random(lines.length + 1), random(2) ? 0 : 1, lines[i]);
        s = lines.join('\n');
        break;
      }
      case 5: s = s.slice(0, at); break;
      case 6: { // a number changed
        s = s.replace(/-?\d+(\.\d+)?(e[-+]?\d+)?/, tokens[random(tokens.length)]);
        break;
      }
      default: { // spliced with another input
        const other = corpus[random(corpus.length)];
        s = s.slice(0, at) + other.slice(random(other.length + 1));
        break;
      }
    }
  }
  return s.length > max_input_bytes ? s.slice(0, max_input_bytes) : s;
}

const corpus = [];
for (const dir of dirs) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isFile()) corpus.push(readFileSync(path, 'utf8'));
  }
}
if (corpus.length === 0) corpus.push('{"version": 2, "width": 80, "height": 24}\n[0.1, "o", "$ "]\n');
const seen = new Set();

function fail(input, what) {
  const hash = createHash('sha1').update(input).digest('hex');
  const path = `${artifactPrefix}crash-${hash}`;
  writeFileSync(path, input);
  console.error(`cast_fuzz: ${what}\ncast_fuzz: input written to ${path}`);
  console.log(`stat::number_of_executed_units: ${runs}`);
  process.exit(1);
}

let runs = 0;
const started = Date.now();
const deadline = started + seconds * 1000;
console.log(`cast_fuzz: seed ${state}, ${corpus.length} seed inputs, ${seconds} s`);
for (let i = 0; Date.now() < deadline; i++) {
  const input = i < corpus.length ? corpus[i] : mutate(corpus[random(corpus.length)]);
  const t0 = Date.now();
  let feature;
  try {
    feature = checkCast(input);
    checkSize(input.slice(0, 16));
    checkSize(input.split('\n').find((l) => l.includes('x')) ?? '');
  } catch (e) {
    fail(input, e instanceof Finding ? e.message : `the check itself failed: ${e?.stack ?? e}`);
  }
  const ms = Date.now() - t0;
  if (ms > max_input_ms) fail(input, `one input took ${ms} ms`);
  runs++;
  // Inputs that read in a way not seen before are kept for further mutation.
  if (!seen.has(feature) && corpus.length < max_corpus) {
    seen.add(feature);
    corpus.push(input);
  }
}
console.log(`cast_fuzz: done, ${corpus.length} inputs in the corpus`);
console.log(`stat::number_of_executed_units: ${runs}`);
