// Runs kobu's benchmarks against the raw pseudo-terminal measured in the
// same run, prints one table and writes it into bench/README.md.
//
// Usage: node bench/bench.mjs --kobu <kobu binary> --bin <dir with baseline,
// loadclient and floor.html> [--quick] [--only throughput,echo,syscalls,open,spawner,scale,slow,page,wire,reattach,share,interrupt,flood,reload]
// [--runs N] [--volume 256M] [--sessions N] [--feel-runs N] [--flood-lines N] [--no-readme]; a run with any
// of these options leaves the README alone.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { straceCounts } from '../tests/lib/strace.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const KOBU = resolve(option('--kobu', process.env.KOBU_BIN || join(root, 'build/kobu')));
const BIN = resolve(option('--bin', join(root, 'build/bench')));
const QUICK = process.argv.includes('--quick');
const ONLY = option('--only', 'throughput,echo,syscalls,open,spawner,scale,slow,page,wire,reattach,share,interrupt,flood,reload').split(',');
const WRITE_README = !['--no-readme', '--quick', '--only', '--runs', '--volume', '--sessions', '--scale-cpus', '--feel-runs', '--flood-lines'].some((o) =>
  process.argv.includes(o),
);

// Repetitions and sizes; --quick is for trying the scripts, not for figures.
const RUNS = Number(option('--runs', QUICK ? 1 : 5));
const SCALE_RUNS = QUICK ? 1 : 3;
const SESSIONS = Number(option('--sessions', QUICK ? 100 : 1000));
const ECHO_ROUNDS = 5000;
const TYPING_RATE = 5; // lines a second per session in the scale run
const VOLUME = option('--volume', QUICK ? '32M' : '256M');
const SLOW_SECONDS = QUICK ? 3 : 10;
const PAGE_RUNS = QUICK ? 3 : 10;
// Resumable sessions: idle ones measured, and detached ones whose commands
// each print DETACHED_PRINT bytes, far more than the history keeps.
const IDLE_RESUMABLE = QUICK ? 100 : 500;
const DETACHED = QUICK ? 20 : 100;
const DETACHED_PRINT = 10 * 1024 * 1024;
const SCROLLBACK = 1024 * 1024;
// Sessions asked for at the same instant in the open run.
const OPEN_SESSIONS = 100;
// Round trips whose system calls are counted: the difference between a run
// of SYSCALL_ROUNDS + 200 and one of 200 leaves start and end out.
const SYSCALL_ROUNDS = 2000;
// The scale run as on a 2-core machine: server, children, load client and
// the raw loop all on these two CPUs.
const SCALE_CPUS = option('--scale-cpus', '0,1');
const pinned = (argv) => (SCALE_CPUS === 'all' ? argv : ['taskset', '-c', SCALE_CPUS, ...argv]);

const ECHO_CHILD = ['sh', '-c', 'stty raw -echo; echo ready; exec cat'];
const PATTERNS = [
  { name: 'zeros', label: `\`head -c ${VOLUME} /dev/zero\``, command: ['head', '-c', VOLUME, '/dev/zero'] },
  {
    name: 'text',
    label: `\`yes\` text, ${VOLUME}`,
    command: ['sh', '-c', `yes 'kobu bench 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c ${VOLUME}`],
  },
];

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function log(text) {
  process.stderr.write(`[bench] ${text}\n`);
}

// Runs a program to its end and parses the JSON object it prints.
function runJson(file, args, { timeout = 300000 } = {}) {
  return new Promise((resolvePromise, reject) => {
    execFile(file, args, { timeout, maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      const line = stdout.trim().split('\n').pop();
      let result = null;
      try {
        result = JSON.parse(line);
      } catch {
        // no JSON: reported below
      }
      if (err && !result) {
        reject(new Error(`${file} ${args.join(' ')} failed: ${err.message}\n${stderr}`));
        return;
      }
      if (err) result.failed = stderr.trim() || err.message;
      resolvePromise(result);
    });
  });
}

// The TCP port that process pid listens on, found through its socket inodes
// (kobu logs the port, but the scale runs keep the log off).
function listeningPort(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) return parseInt(f[1].split(':')[1], 16);
  }
  return 0;
}

// The first child of pid (the server under strace), or 0.
function firstChild(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
}

// A kobu on 127.0.0.1 with an ephemeral port and logging off. wrap runs it
// through another program that ends by exec'ing it (taskset); trace runs it
// under a tracer that keeps it as its child (strace).
async function startKobu(args, env = {}, { wrap = [], trace = [], kobu = KOBU } = {}) {
  const proc = spawn(join(BIN, 'guard'), [...wrap, ...trace, kobu, '-d', '0', '-p', '0', '-i', '127.0.0.1', ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, ...env },
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  let exited = null;
  const exit = new Promise((r) => proc.on('exit', (code, signal) => r((exited = { code, signal }))));
  const deadline = Date.now() + 10000;
  let port = 0;
  while (!port) {
    if (exited) throw new Error(`kobu ${args.join(' ')} exited: ${JSON.stringify(exited)}\n${stderr}`);
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`kobu ${args.join(' ')} did not listen\n${stderr}`);
    }
    await sleep(20);
    try {
      port = listeningPort(trace.length ? firstChild(proc.pid) : proc.pid);
    } catch {
      port = 0;
    }
  }
  const pid = trace.length ? firstChild(proc.pid) : proc.pid;
  return {
    pid,
    port,
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (!exited) process.kill(pid, 'SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exit;
      clearTimeout(timer);
    },
  };
}

async function withKobu(args, fn, env, how) {
  const kobu = await startKobu(args, env, how);
  try {
    return await fn(kobu);
  } finally {
    await kobu.stop();
  }
}

const client = (mode, kobu, extra = [], wrap = (argv) => argv) => {
  const argv = wrap([join(BIN, 'loadclient'), mode, '--port', String(kobu.port), '--pid', String(kobu.pid), ...extra]);
  return runJson(argv[0], argv.slice(1));
};
const baseline = (args, wrap = (argv) => argv) => {
  const argv = wrap([join(BIN, 'baseline'), ...args]);
  return runJson(argv[0], argv.slice(1));
};

// --- the measurements -------------------------------------------------------

// Baseline and kobu take turns, so that both see the same machine.
async function throughput() {
  const results = {};
  for (const pattern of PATTERNS) {
    const runs = [];
    // The same session that can be resumed: every byte also goes into its
    // output history and past the mode tracker.
    await withKobu(['--detach-timeout', '300', ...pattern.command], async (kobu) => {
      for (let r = 0; r < RUNS; r++) {
        const base = await baseline(['throughput', ...pattern.command]);
        const relay = await baseline(['relay', ...pattern.command]);
        const run = await client('throughput', kobu);
        const kept = await client('throughput', kobu, ['--resumable', '1']);
        runs.push({ base, relay, run, kept, ratio: run.mib_s / base.mib_s, keptRatio: kept.mib_s / base.mib_s });
        log(`throughput ${pattern.name} ${r + 1}/${RUNS}: kobu ${run.mib_s} MiB/s, resumable ${kept.mib_s}, pty ${base.mib_s}, relay ${relay.mib_s} MiB/s`);
      }
    });
    results[pattern.name] = {
      kobu: median(runs.map((x) => x.run.mib_s)),
      base: median(runs.map((x) => x.base.mib_s)),
      ratio: median(runs.map((x) => x.ratio)),
      kept: median(runs.map((x) => x.kept.mib_s)),
      keptRatio: median(runs.map((x) => x.keptRatio)),
      relay: median(runs.map((x) => x.relay.mib_s)),
      relayRatio: median(runs.map((x) => x.relay.mib_s / x.base.mib_s)),
      clientCpu: median(runs.map((x) => x.run.client_cpu)),
      serverCpu: median(runs.map((x) => x.run.server_cpu)),
      chunk: median(runs.map((x) => x.run.bytes / x.run.messages)),
      baseRead: median(runs.map((x) => x.base.bytes / x.base.reads)),
      closes: runs.map((x) => x.run.close_code),
    };
  }
  return results;
}

async function echo() {
  const runs = [];
  await withKobu(['-W', ...ECHO_CHILD], async (kobu) => {
    for (let r = 0; r < RUNS; r++) {
      const base = await baseline(['echo', String(ECHO_ROUNDS), '200']);
      const relay = await baseline(['echo', String(ECHO_ROUNDS), '200', 'relayed']);
      const relayProcess = await baseline(['echo', String(ECHO_ROUNDS), '200', 'relayed-process']);
      const run = await client('echo', kobu, ['--rounds', String(ECHO_ROUNDS), '--warmup', '200']);
      runs.push({ base, relay, relayProcess, run });
      log(
        `echo ${r + 1}/${RUNS}: kobu p50 ${run.p50_us} p99 ${run.p99_us} µs, pty p50 ${base.p50_us} p99 ${base.p99_us} µs, ` +
          `relay p50 ${relay.p50_us} p99 ${relay.p99_us} µs, relay process p50 ${relayProcess.p50_us} µs`,
      );
    }
  });
  return {
    p50: median(runs.map((x) => x.run.p50_us)),
    p99: median(runs.map((x) => x.run.p99_us)),
    baseP50: median(runs.map((x) => x.base.p50_us)),
    baseP99: median(runs.map((x) => x.base.p99_us)),
    ratioP50: median(runs.map((x) => x.run.p50_us / x.base.p50_us)),
    ratioP99: median(runs.map((x) => x.run.p99_us / x.base.p99_us)),
    relayP50: median(runs.map((x) => x.relay.p50_us)),
    relayP99: median(runs.map((x) => x.relay.p99_us)),
    relayRatioP50: median(runs.map((x) => x.relay.p50_us / x.base.p50_us)),
    relayRatioP99: median(runs.map((x) => x.relay.p99_us / x.base.p99_us)),
    // kobu against the relay itself, and against the relay in a process of
    // its own (kobu and its client are two processes; the relay thread shares
    // the client's).
    toRelayP50: median(runs.map((x) => x.run.p50_us / x.relay.p50_us)),
    relayProcessP50: median(runs.map((x) => x.relayProcess.p50_us)),
    toRelayProcessP50: median(runs.map((x) => x.run.p50_us / x.relayProcess.p50_us)),
    clientCpu: median(runs.map((x) => x.run.client_cpu)),
    serverCpu: median(runs.map((x) => x.run.server_cpu)),
    serverUsPerTrip: median(runs.map((x) => x.run.server_cpu_us_per_trip)),
  };
}

// System calls per echo round trip: kobu under strace -c, once following
// every thread and child (-f) and once the loop's thread alone, each as the
// difference between a long and a short run of the echo client.
async function syscalls() {
  if (!(await new Promise((r) => execFile('strace', ['-V'], (err) => r(!err))))) {
    return { error: 'strace is not installed (scripts/setup installs it)' };
  }
  const dir = mkdtempSync(join(os.tmpdir(), 'kobu-bench-'));
  const result = {};
  try {
    for (const follow of [true, false]) {
      const counts = [];
      for (const rounds of [200, 200 + SYSCALL_ROUNDS]) {
        const file = join(dir, `strace-${follow}-${rounds}`);
        const trace = ['strace', '-c', ...(follow ? ['-f'] : []), '-o', file];
        await withKobu(['-W', ...ECHO_CHILD], (kobu) => client('echo', kobu, ['--rounds', String(rounds), '--warmup', '0']), {}, { trace });
        counts.push(straceCounts(file));
      }
      const per = {};
      for (const name of new Set([...Object.keys(counts[0]), ...Object.keys(counts[1])])) {
        const d = ((counts[1][name] || 0) - (counts[0][name] || 0)) / SYSCALL_ROUNDS;
        if (d >= 0.05) per[name] = Math.round(d * 100) / 100;
      }
      result[follow ? 'all' : 'loop'] = per;
      log(`system calls per echo (${follow ? 'with threads and child' : 'loop thread'}): ${JSON.stringify(per)}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
  result.loopTotal = sum(result.loop);
  result.allTotal = sum(result.all);
  return result;
}

// OPEN_SESSIONS sessions asked for at once: the p50 of their first output
// against the same number of children forked in a loop by a small process.
async function open() {
  const runs = [];
  for (let r = 0; r < RUNS; r++) {
    const base = await baseline(['scale', String(OPEN_SESSIONS)]);
    const run = await withKobu(['-W', 'cat'], (kobu) => client('open', kobu, ['--sessions', String(OPEN_SESSIONS)]));
    runs.push({ base, run, ratio: run.first_output_p50_ms / base.first_output_p50_ms });
    log(`open ${r + 1}/${RUNS}: first output p50 ${run.first_output_p50_ms} ms, raw loop ${base.first_output_p50_ms} ms`);
  }
  return {
    p50: median(runs.map((x) => x.run.first_output_p50_ms)),
    baseP50: median(runs.map((x) => x.base.first_output_p50_ms)),
    ratio: median(runs.map((x) => x.ratio)),
    serverCpu: median(runs.map((x) => x.run.server_cpu)),
  };
}

// The same sessions started by the spawner (--session-user) against kobu
// forking them itself, both as the same unprivileged server, in turns.
async function spawner() {
  if (process.getuid?.() !== 0) return { skipped: 'needs root' };
  const open = (args) => withKobu(['-W', '-u', 'nobody', ...args, 'cat'], (kobu) => client('open', kobu, ['--sessions', String(OPEN_SESSIONS)]));
  const runs = [];
  for (let r = 0; r < RUNS; r++) {
    const direct = await open([]);
    const through = await open(['--session-user', 'daemon']);
    runs.push({ direct, through, ratio: through.first_output_p50_ms / direct.first_output_p50_ms });
    log(`spawner ${r + 1}/${RUNS}: first output p50 ${through.first_output_p50_ms} ms, kobu starting them itself ${direct.first_output_p50_ms} ms`);
  }
  return {
    p50: median(runs.map((x) => x.through.first_output_p50_ms)),
    directP50: median(runs.map((x) => x.direct.first_output_p50_ms)),
    ratio: median(runs.map((x) => x.ratio)),
  };
}

async function scale() {
  const runs = [];
  for (let r = 0; r < SCALE_RUNS; r++) {
    const base = await baseline(['scale', String(SESSIONS)], pinned);
    const run = await withKobu(
      ['-W', 'cat'],
      (kobu) =>
        client('scale', kobu, ['--sessions', String(SESSIONS), '--seconds', QUICK ? '2' : '5', '--rate', String(TYPING_RATE)], pinned),
      {},
      { wrap: pinned([]) },
    );
    runs.push({ base, run });
    log(
      `scale ${r + 1}/${SCALE_RUNS}: ${SESSIONS} up in ${run.all_up_s} s (pty ${base.all_up_s} s), ` +
        `typing p99 ${run.typing_p99_ms} ms (first second ${run.typing_first_second_p99_ms} ms), burst p99 ${run.burst_p99_ms} ms (raw loop ${base.burst_p99_ms} ms), ` +
        `${run.rss_per_session_kib} KiB/session, clean ${run.clean}`,
    );
  }
  const all = (f) => runs.every((x) => f(x.run));
  return {
    upS: median(runs.map((x) => x.run.all_up_s)),
    baseUpS: median(runs.map((x) => x.base.all_up_s)),
    ratioUp: median(runs.map((x) => x.run.all_up_s / x.base.all_up_s)),
    allUp: all((x) => x.sessions === SESSIONS && !x.failed),
    typingP50: median(runs.map((x) => x.run.typing_p50_ms)),
    typingP99: median(runs.map((x) => x.run.typing_p99_ms)),
    typingFirstP99: median(runs.map((x) => x.run.typing_first_second_p99_ms)),
    typingSkipped: Math.max(...runs.map((x) => x.run.typing_skipped)),
    typingBySecond: runs.map((x) => `[${x.run.typing_p99_ms_by_second.join(', ')}]`).join(' '),
    burstP50: median(runs.map((x) => x.run.burst_p50_ms)),
    burstP99: median(runs.map((x) => x.run.burst_p99_ms)),
    burstLost: Math.max(...runs.map((x) => x.run.burst_lost)),
    baseBurstP50: median(runs.map((x) => x.base.burst_p50_ms)),
    baseBurstP99: median(runs.map((x) => x.base.burst_p99_ms)),
    ratioBurst: median(runs.map((x) => x.run.burst_p99_ms / x.base.burst_p99_ms)),
    rssPerSession: median(runs.map((x) => x.run.rss_per_session_kib)),
    threadsOpen: median(runs.map((x) => x.run.threads_open - x.run.threads_before)),
    fdsPerSession: median(runs.map((x) => (x.run.fds_open - x.run.fds_before) / SESSIONS)),
    clean: all((x) => x.clean && x.zombies === 0 && x.children_left === 0),
    cleanS: median(runs.map((x) => x.run.clean_s)),
    zombies: Math.max(...runs.map((x) => x.run.zombies)),
    fds: runs.map((x) => `${x.run.fds_before}→${x.run.fds_end}`).join(', '),
    threads: runs.map((x) => `${x.run.threads_before}→${x.run.threads_end}`).join(', '),
    clientCpu: median(runs.map((x) => x.run.client_cpu)),
    openServerCpu: median(runs.map((x) => x.run.open_server_cpu)),
    openClientCpu: median(runs.map((x) => x.run.open_client_cpu)),
  };
}

async function slow() {
  const runs = [];
  for (let r = 0; r < SCALE_RUNS; r++) {
    const run = await withKobu(['yes'], (kobu) => client('slow', kobu, ['--seconds', String(SLOW_SECONDS)]));
    runs.push(run);
    log(`slow consumer ${r + 1}/${SCALE_RUNS}: RSS ${run.rss_first_kib} → max ${run.rss_max_kib} KiB, child CPU ${run.child_cpu_1s_to_8s}`);
  }
  return {
    growth: median(runs.map((x) => x.growth_kib)),
    worst: Math.max(...runs.map((x) => x.growth_kib)),
    rss: median(runs.map((x) => x.rss_first_kib)),
    childCpu: median(runs.map((x) => x.child_cpu_1s_to_8s)),
    serverCpu: median(runs.map((x) => x.server_cpu_1s_to_8s)),
    childGone: runs.every((x) => x.child_gone),
  };
}

// GET path with the given headers: status, headers and the raw body bytes.
function get(url, headers = {}) {
  return new Promise((resolvePromise, reject) => {
    const req = request(url, { headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolvePromise({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error('timeout')));
    req.end();
  });
}

// In the page: performance.now() (0 is the start of navigation) at the first
// render that shows the prompt.
function notePrompt() {
  let term;
  window.__termAt = undefined;
  Object.defineProperty(window, 'term', {
    configurable: true,
    get: () => term,
    set(value) {
      term = value;
      window.__termAt = performance.now();
      const sub = value.onRender(() => {
        const line = value.buffer.active.getLine(value.buffer.active.cursorY)?.translateToString(true) ?? '';
        if (line.startsWith('kobu$')) {
          window.__promptAt = performance.now();
          sub.dispose();
          console.log('kobu: prompt drawn');
        }
      });
    },
  });
}

// One navigation in a fresh context: the first prompt, the terminal's
// creation and DOMContentLoaded, in ms after the start of navigation.
// The page says when its prompt is drawn on the console, which the browser
// reports by itself: waiting for the load event and then polling with
// waitForFunction would put Playwright's own script (some 40 ms to
// evaluate) into the page while it waits for its first output, and so
// into the time measured, more often for the page that takes longer.
async function navigate(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
  try {
    await context.addInitScript(notePrompt);
    const tab = await context.newPage();
    const drawn = tab.waitForEvent('console', { predicate: (m) => m.text() === 'kobu: prompt drawn', timeout: 20000 });
    await tab.goto(url, { waitUntil: 'commit' });
    await drawn;
    return await tab.evaluate(() => ({
      prompt: window.__promptAt,
      term: window.__termAt,
      dcl: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
    }));
  } finally {
    await context.close();
  }
}

// kobu's page and the floor page (the emulator's core and the protocol
// only, served by a second kobu through its custom index option) take turns,
// so both see the same machine.
async function page() {
  const shell = ['bash', '--norc', '--noprofile'];
  const env = { PS1: 'kobu$ ' };
  return withKobu(
    shell,
    (kobu) =>
      withKobu(
        ['-I', join(BIN, 'floor.html'), ...shell],
        async (floor) => {
          const gz = await get(`${kobu.url}/`, { 'Accept-Encoding': 'gzip' });
          const plain = await get(`${kobu.url}/`);
          const floorPage = await get(`${floor.url}/`);
          const result = {
            gzip: gz.body.length,
            gzipEncoded: gz.headers['content-encoding'] === 'gzip',
            inflated: plain.body.length,
            floorBytes: floorPage.body.length,
            same: gz.headers['content-encoding'] === 'gzip' && gunzipSync(gz.body).equals(plain.body),
            prompt: NaN,
            promptMin: NaN,
            promptMax: NaN,
          };
          let launchBrowser;
          try {
            ({ launchBrowser } = await import(pathToFileURL(join(root, 'tests/browser/lib.mjs')).href));
          } catch (err) {
            result.promptError = `playwright-core not installed (make test installs it): ${err.message.split('\n')[0]}`;
            return result;
          }
          const browser = await launchBrowser();
          try {
            const runs = [];
            for (let i = 0; i < PAGE_RUNS; i++) {
              const floorRun = await navigate(browser, `${floor.url}/`);
              const run = await navigate(browser, `${kobu.url}/`);
              runs.push({ run, floor: floorRun, ratio: run.prompt / floorRun.prompt });
            }
            const times = runs.map((x) => x.run.prompt);
            result.prompt = median(times);
            result.promptMin = Math.min(...times);
            result.promptMax = Math.max(...times);
            result.dcl = median(runs.map((x) => x.run.dcl));
            result.term = median(runs.map((x) => x.run.term));
            result.floorPrompt = median(runs.map((x) => x.floor.prompt));
            result.floorDcl = median(runs.map((x) => x.floor.dcl));
            result.floorTerm = median(runs.map((x) => x.floor.term));
            result.ratio = median(runs.map((x) => x.ratio));
            log(`first prompt: kobu ${times.map((t) => t.toFixed(0)).join(', ')} ms; floor ${runs.map((x) => x.floor.prompt.toFixed(0)).join(', ')} ms`);
          } finally {
            await browser.close();
          }
          return result;
        },
        env,
      ),
    env,
  );
}

// One GET on a connection of its own: every byte of the answer as it came
// over the socket (status line, headers and body), and its parts.
function wireGet(port, headers) {
  return new Promise((resolvePromise, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const parts = [];
    const lines = Object.entries({ Host: '127.0.0.1', ...headers, Connection: 'close' }).map(([k, v]) => `${k}: ${v}\r\n`);
    sock.on('connect', () => sock.write(`GET / HTTP/1.1\r\n${lines.join('')}\r\n`));
    sock.on('data', (d) => parts.push(d));
    sock.on('error', reject);
    sock.setTimeout(20000, () => sock.destroy(new Error('timeout')));
    sock.on('close', () => {
      const all = Buffer.concat(parts);
      const end = all.indexOf('\r\n\r\n');
      const head = all.subarray(0, end).toString('latin1');
      const header = (name) => new RegExp(`^${name}: *(.*)$`, 'im').exec(head)?.[1];
      resolvePromise({
        bytes: all.length,
        status: Number(head.slice(9, 12)),
        encoding: header('content-encoding'),
        etag: header('etag'),
        body: all.subarray(end + 4),
      });
    });
  });
}

// What the page costs on the wire. A first visit from a browser that takes
// Brotli, against one that takes only gzip (what every browser got before
// Brotli, measured in the same run); a revisit that names the tag of its
// copy, against the same request without it (what every revisit cost
// before the tag). Then Chromium's own account of a first visit and a
// reload (the navigation entry's transfer size).
async function wire() {
  return withKobu(['cat'], async (kobu) => {
    const browserAccept = 'gzip, deflate, br, zstd';
    const br = await wireGet(kobu.port, { 'Accept-Encoding': browserAccept });
    const gz = await wireGet(kobu.port, { 'Accept-Encoding': 'gzip, deflate' });
    const plain = await wireGet(kobu.port, {});
    const revisit = await wireGet(kobu.port, { 'Accept-Encoding': browserAccept, 'If-None-Match': br.etag });
    const result = {
      br: br.bytes,
      gzip: gz.bytes,
      revisit: revisit.bytes,
      revisitStatus: revisit.status,
      ratio: br.bytes / gz.bytes,
      same:
        br.encoding === 'br' && gz.encoding === 'gzip' && plain.encoding === undefined &&
        brotliDecompressSync(br.body).equals(plain.body) && gunzipSync(gz.body).equals(plain.body),
    };
    let launchBrowser;
    try {
      ({ launchBrowser } = await import(pathToFileURL(join(root, 'tests/browser/lib.mjs')).href));
    } catch (err) {
      result.browserError = `playwright-core not installed: ${err.message.split('\n')[0]}`;
      return result;
    }
    const browser = await launchBrowser();
    try {
      const context = await browser.newContext();
      const tab = await context.newPage();
      const entry = () =>
        tab.evaluate(() => {
          const e = performance.getEntriesByType('navigation')[0];
          return { transfer: e.transferSize, status: e.responseStatus };
        });
      const first = await tab.goto(`${kobu.url}/`);
      result.chromiumEncoding = (await first.allHeaders())['content-encoding'];
      result.chromiumFirst = (await entry()).transfer;
      await tab.reload();
      result.chromiumReload = (await entry()).transfer;
      await context.close();
    } finally {
      await browser.close();
    }
    return result;
  });
}

// --- what users feel, in Chromium -------------------------------------------

// Every row's target, in one place: the table and the verdicts read them.
const TARGETS = {
  interruptMs: 200, // Ctrl+C through a flood, key press to prompt drawn, p50
  floodRatio: 1.2, // `seq` drawn to its last line, against the floor page
  reloadOverMs: 100, // reload to the first drawn line, over the first prompt
};
const FEEL_RUNS = Number(option('--feel-runs', QUICK ? 3 : 7));
const FLOOD_LINES = Number(option('--flood-lines', QUICK ? 200000 : 2000000));
const BIG_FILE_BYTES = QUICK ? 64 << 20 : 256 << 20;

// In the page: watches every render of window.term for a condition armed by
// the benchmark, and logs 'kobu: seen' with the time when it first holds.
// The time starts at the armed key's keydown (event.timeStamp, taken when
// the browser got the key, before the page's script saw it), or at arming.
function watchRenders() {
  let term;
  // line feeds so far: once the scrollback is full, a new line no longer
  // moves the cursor's row in the buffer
  let feeds = 0;
  window.__feeds = () => feeds;
  window.__watch = undefined;
  document.addEventListener('keydown', (e) => {
    if (window.__watch && window.__watch.key === e.key && window.__watch.start === undefined) window.__watch.start = e.timeStamp;
  }, true);
  const check = () => {
    const w = window.__watch;
    if (!w || w.seen !== undefined) return;
    const b = term.buffer.active;
    const row = (y) => (b.getLine(y)?.translateToString(true) ?? '').trimEnd();
    const cursor = b.baseY + b.cursorY;
    let ok = false;
    if (w.kind === 'prompt') ok = feeds > w.from && row(cursor) === 'kobu$';
    else if (w.kind === 'last') ok = row(cursor) === 'kobu$' && row(cursor - 1) === w.line;
    else if (w.kind === 'any') for (let y = b.viewportY; y < b.viewportY + term.rows && !ok; y++) ok = row(y).trim() !== '';
    if (ok) {
      w.seen = performance.now();
      console.log('kobu: seen');
    }
  };
  Object.defineProperty(window, 'term', {
    configurable: true,
    get: () => term,
    set(value) {
      term = value;
      value.onLineFeed(() => feeds++);
      value.onRender(check);
    },
  });
}

const armWatch = (tab, watch) =>
  tab.evaluate((w) => {
    window.__watch = { ...w, from: window.__feeds(), armed: performance.now() };
  }, watch);

// Waits for the armed condition; its time in ms from the key (or arming).
async function seen(tab, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const w = await tab.evaluate(() => window.__watch);
    if (w.seen !== undefined && (w.key === undefined || w.start !== undefined)) return w.seen - (w.start ?? w.armed);
    if (Date.now() > deadline) throw new Error(`not seen: ${JSON.stringify(w)}`);
    await sleep(20);
  }
}

async function feelPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
  await context.addInitScript(watchRenders);
  const tab = await context.newPage();
  await tab.goto(url);
  await tab.waitForFunction(() => window.term?.buffer.active.getLine(window.term.buffer.active.cursorY)?.translateToString(true).trimEnd() === 'kobu$', null, { timeout: 30000 });
  await tab.evaluate(() => window.term.focus());
  return { tab, context };
}

// Types a line at the prompt; times key to condition.
async function timedKey(tab, key, watch) {
  await armWatch(tab, { ...watch, key });
  await tab.keyboard.press(key === 'c' ? 'Control+c' : key);
  return seen(tab);
}

const withBrowser = async (fn) => {
  const { launchBrowser } = await import(pathToFileURL(join(root, 'tests/browser/lib.mjs')).href);
  const browser = await launchBrowser();
  try {
    return await fn(browser);
  } finally {
    await browser.close();
  }
};

const SHELL = ['-W', 'bash', '--norc', '--noprofile'];
const PROMPT_ENV = { PS1: 'kobu$ ' };

// Ctrl+C through a flood: the shell runs `yes` (or `cat` of a big file)
// for a second, then Ctrl+C; timed from the key press to the next prompt
// drawn. The same page's Enter at an idle prompt is the floor of the row.
async function interrupt() {
  const dir = mkdtempSync(join(os.tmpdir(), 'kobu-bench-'));
  const big = join(dir, 'big.txt');
  const line = 'kobu bench 0123456789 abcdefghijklmnopqrstuvwxyz\n';
  const block = line.repeat(Math.ceil((1 << 20) / line.length));
  writeFileSync(big, '');
  for (let n = 0; n < BIG_FILE_BYTES; n += block.length) appendFileSync(big, block);
  try {
    return await withKobu(SHELL, (kobu) =>
      withBrowser(async (browser) => {
        const { tab, context } = await feelPage(browser, `${kobu.url}/`);
        try {
          const runs = { idle: [], yes: [], cat: [] };
          for (let r = 0; r < FEEL_RUNS; r++) {
            runs.idle.push(await timedKey(tab, 'Enter', { kind: 'prompt' }));
            for (const [name, command] of [['yes', 'yes'], ['cat', `cat ${big}`]]) {
              await tab.keyboard.type(`${command}\r`);
              await sleep(1000);
              runs[name].push(await timedKey(tab, 'c', { kind: 'prompt' }));
              await sleep(200);
            }
            log(`interrupt ${r + 1}/${FEEL_RUNS}: Enter ${fmt(runs.idle[r])} ms, Ctrl+C in yes ${fmt(runs.yes[r])} ms, in cat ${fmt(runs.cat[r])} ms`);
          }
          return { idle: median(runs.idle), yes: median(runs.yes), cat: median(runs.cat), runs };
        } finally {
          await context.close();
        }
      }), PROMPT_ENV);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// `seq 1 FLOOD_LINES` drawn to its last line (the prompt under it) on
// kobu's page, timed from Enter, against the floor page that writes the
// same bytes from memory to the same emulator and renderer; the two take
// turns, once for WebGL and once for the DOM renderer.
async function flood() {
  return withKobu(SHELL, (kobu) =>
    withKobu(['-I', join(BIN, 'flood.html'), 'true'], (floor) =>
      withBrowser(async (browser) => {
        const result = {};
        for (const renderer of ['webgl', 'dom']) {
          const runs = [];
          for (let r = 0; r < FEEL_RUNS; r++) {
            const fl = await browser.newContext({ viewport: { width: 1000, height: 600 } });
            let floorMs;
            let drawnWith;
            try {
              await fl.addInitScript(watchRenders);
              const tab = await fl.newPage();
              await tab.goto(`${floor.url}/?renderer=${renderer}`);
              ({ renderer: drawnWith } = await tab.evaluate(([n]) => window.floodReady(n, 'kobu$ '), [FLOOD_LINES]));
              await tab.evaluate((n) => {
                window.__watch = { kind: 'last', line: n, armed: performance.now() };
                window.flood();
              }, String(FLOOD_LINES));
              floorMs = await seen(tab, 300000);
            } finally {
              await fl.close();
            }
            const { tab, context } = await feelPage(browser, `${kobu.url}/?rendererType=${renderer}`);
            let kobuMs;
            try {
              await tab.keyboard.type(`seq 1 ${FLOOD_LINES}`);
              kobuMs = await (async () => {
                await armWatch(tab, { kind: 'last', line: String(FLOOD_LINES), key: 'Enter' });
                await tab.keyboard.press('Enter');
                return seen(tab, 300000);
              })();
            } finally {
              await context.close();
            }
            runs.push({ kobu: kobuMs, floor: floorMs, ratio: kobuMs / floorMs, drawnWith });
            log(`flood ${renderer} ${r + 1}/${FEEL_RUNS}: kobu ${fmt(kobuMs)} ms, floor ${fmt(floorMs)} ms (${drawnWith})`);
          }
          result[renderer] = {
            kobu: median(runs.map((x) => x.kobu)),
            floor: median(runs.map((x) => x.floor)),
            ratio: median(runs.map((x) => x.ratio)),
            drawnWith: [...new Set(runs.map((x) => x.drawnWith))].join(', '),
          };
        }
        return result;
      })), PROMPT_ENV);
}

// A reload of a resumable session, from the start of the navigation to the
// first line drawn, against a fresh navigation's first prompt; they take
// turns in the same browser.
async function reload() {
  return withKobu(['--detach-timeout', '60', ...SHELL], (kobu) =>
    withBrowser(async (browser) => {
      const runs = [];
      for (let r = 0; r < FEEL_RUNS; r++) {
        const { tab, context } = await feelPage(browser, `${kobu.url}/`);
        try {
          // the fresh navigation's first prompt, measured as in the page step
          const first = await navigate(browser, `${kobu.url}/`);
          await tab.keyboard.type('echo kobu reload\r');
          await sleep(300);
          await tab.evaluate(() => sessionStorage.setItem('kobu-bench-reload', '1'));
          await context.addInitScript(() => {
            if (sessionStorage.getItem('kobu-bench-reload')) window.__watch = { kind: 'any', armed: 0 };
          });
          await tab.reload({ waitUntil: 'commit' });
          const ms = await seen(tab, 30000);
          runs.push({ reload: ms, prompt: first.prompt, over: ms - first.prompt });
          log(`reload ${r + 1}/${FEEL_RUNS}: first line ${fmt(ms)} ms, a fresh page's prompt ${fmt(first.prompt)} ms`);
        } finally {
          await context.close();
        }
      }
      return {
        reload: median(runs.map((x) => x.reload)),
        prompt: median(runs.map((x) => x.prompt)),
        over: median(runs.map((x) => x.over)),
      };
    }), PROMPT_ENV);
}

// --- the report -------------------------------------------------------------

const fmt = (x, digits = 0) =>
  Number.isFinite(x) ? x.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits }) : 'n/a';
const verdict = (ok) => (ok === undefined ? '' : ok ? 'met' : '**missed**');

function machine() {
  const cpus = os.cpus();
  let commit = 'unknown';
  try {
    // A worktree's .git is a file, so git itself is asked.
    commit = execFileSync('git', ['-C', root, 'rev-parse', '--short=7', 'HEAD'], { encoding: 'utf8' }).trim();
  } catch {
    // not a git checkout
  }
  return {
    cores: cpus.length,
    model: cpus[0]?.model?.trim() || 'unknown',
    kernel: os.release(),
    date: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    commit,
    load: os.loadavg().map((x) => x.toFixed(1)).join(', '),
  };
}

function table(r) {
  const rows = [['figure', 'kobu', 'raw pty, raw loop or floor page (same run)', 'ratio', 'target', '', 'minimal relay: value, ratio']];
  const add = (...cells) => rows.push(cells);
  for (const p of PATTERNS) {
    const t = r.throughput?.[p.name];
    if (!t) continue;
    add(`throughput, ${p.label} (MiB/s)`, fmt(t.kobu, 1), fmt(t.base, 1), fmt(t.ratio, 2), '≥ 0.95', verdict(t.ratio >= 0.95), `${fmt(t.relay, 1)}, ${fmt(t.relayRatio, 2)}`);
    add(`the same, a resumable session (\`--detach-timeout\`, output history) (MiB/s)`, fmt(t.kept, 1), fmt(t.base, 1), fmt(t.keptRatio, 2), '≥ 0.95', verdict(t.keptRatio >= 0.95), '');
  }
  if (r.echo) {
    const e = r.echo;
    add(`echo round trip p50, raw-mode cat, ${fmt(ECHO_ROUNDS)} trips (µs)`, fmt(e.p50), fmt(e.baseP50), fmt(e.ratioP50, 2), '≤ 1.5×', verdict(e.ratioP50 <= 1.5), `${fmt(e.relayP50)}, ${fmt(e.relayRatioP50, 2)}`);
    add('echo round trip p99 (µs)', fmt(e.p99), fmt(e.baseP99), fmt(e.ratioP99, 2), '≤ 3×', verdict(e.ratioP99 <= 3), `${fmt(e.relayP99)}, ${fmt(e.relayRatioP99, 2)}`);
  }
  if (r.syscalls && !r.syscalls.error) {
    const c = r.syscalls;
    add('system calls per echo round trip, the server\'s loop thread (`strace -c`)', fmt(c.loopTotal, 1), '', '', '', '');
    add('the same, with its threads and the `cat` child (`strace -c -f`)', fmt(c.allTotal, 1), '', '', '', '');
  }
  if (r.open) {
    const o = r.open;
    add(`${fmt(OPEN_SESSIONS)} sessions opened at once: first output p50 (ms)`, fmt(o.p50, 1), fmt(o.baseP50, 1), fmt(o.ratio, 2), '≤ 1.3×', verdict(o.ratio <= 1.3));
  }
  if (r.spawner && !r.spawner.skipped) {
    const o = r.spawner;
    add(`${fmt(OPEN_SESSIONS)} sessions opened at once through the spawner: first output p50 (ms), against kobu starting them itself`, fmt(o.p50, 1), fmt(o.directP50, 1), fmt(o.ratio, 2), '≤ 1.2×', verdict(o.ratio <= 1.2));
  }
  if (r.scale) {
    const s = r.scale;
    const n = fmt(SESSIONS);
    add(`${n} \`cat\` sessions on CPUs ${SCALE_CPUS}: all have first output (s)`, fmt(s.upS, 2), fmt(s.baseUpS, 2), fmt(s.ratioUp, 2), 'all, ≤ 1.3×', verdict(s.allUp && s.ratioUp <= 1.3));
    add(`${n} open, each typing ${TYPING_RATE} lines a second: echo p99 (ms)`, fmt(s.typingP99, 1), '', '', '≤ 50 ms', verdict(s.typingP99 <= 50));
    add(`the same, first second (sessions idle since opening wake up) (ms)`, fmt(s.typingFirstP99, 1), '', '', '', '');
    add(`${n} open, all typing the same instant: echo p99 (ms)`, fmt(s.burstP99, 1), fmt(s.baseBurstP99, 1), fmt(s.ratioBurst, 2), '(≤ 30 ms)', verdict(s.burstP99 <= 30));
    add(`server memory per idle session (KiB)`, fmt(s.rssPerSession, 1), '', '', '≤ 16 KiB', verdict(s.rssPerSession <= 16));
    add(
      `clean close of ${n}: children, zombies, fds, threads`,
      `${s.clean ? 'clean' : 'NOT clean'} in ${fmt(s.cleanS, 2)} s; zombies ${s.zombies}; fds ${s.fds}; threads ${s.threads}`,
      '', '', 'clean', verdict(s.clean),
    );
  }
  if (r.reattach) {
    const a = r.reattach;
    add(`server memory per idle resumable session (\`--detach-timeout\`), ${fmt(IDLE_RESUMABLE)} open (KiB); baseline: a plain session, same server`, fmt(a.idle, 1), fmt(a.plain, 1), fmt(a.idle / a.plain, 2), '≤ 16 KiB', verdict(a.idle <= 16));
    const bound = SCROLLBACK / 1024 + 16;
    add(`server memory per detached session that printed ${DETACHED_PRINT / 1048576} MiB, ${fmt(DETACHED)} of them (KiB)`, fmt(a.detached, 1), '', '', `≤ ${fmt(bound)} KiB (history + 16 KiB)`, verdict(a.detached <= bound));
  }
  if (r.share) {
    const h = r.share;
    add(`shared session, ${fmt(VIEWERS)} viewers: the holder's echo p50 (µs); baseline: the same session without viewers`, fmt(h.p50), fmt(h.aloneP50), fmt(h.ratio, 2), '≤ 1.2×', verdict(h.ratio <= 1.2));
    add(`the same, a flood of ${fmt(h.holderMib)} MiB watched by all: output to the viewers (MiB/s, all together)`, fmt(h.mibPerS, 1), '', '', '', '');
    add(`the same: server CPU (share of a core)`, fmt(h.serverCpu, 2), '', '', '', '');
    add(`the same: server memory per viewer at its worst (KiB)`, fmt(h.perViewerKiB, 1), '', '', '≤ 272 KiB (queue + 16 KiB)', verdict(h.perViewerKiB <= 272));
  }
  if (r.slow) {
    add(`slow consumer: server RSS growth over ${SLOW_SECONDS} s (KiB)`, `${fmt(r.slow.growth)} (worst ${fmt(r.slow.worst)})`, '', '', '≤ 1,024 KiB', verdict(r.slow.worst <= 1024));
  }
  if (r.page) {
    const p = r.page;
    add('page, gzip (bytes)', fmt(p.gzip), '', '', '≤ 194,049', verdict(p.gzipEncoded && p.gzip <= 194049));
    add('page, inflated (bytes)', fmt(p.inflated), '', '', '', p.same ? '' : '**gzip and inflated bodies differ**');
    add(
      `first prompt after navigation, headless Chromium, median of ${PAGE_RUNS} (ms)`,
      Number.isFinite(p.prompt) ? `${fmt(p.prompt)} (${fmt(p.promptMin)}–${fmt(p.promptMax)})` : p.promptError || 'n/a',
      Number.isFinite(p.floorPrompt) ? fmt(p.floorPrompt) : '',
      Number.isFinite(p.ratio) ? fmt(p.ratio, 2) : '',
      '≤ 300 ms, ≤ 1.25× floor',
      Number.isFinite(p.prompt) ? verdict(p.prompt <= 300 && p.ratio <= 1.25) : '',
    );
  }
  if (r.wire) {
    const w = r.wire;
    add(
      'page on the wire, first visit, Brotli; baseline gzip (bytes, headers included)',
      fmt(w.br), fmt(w.gzip), fmt(w.ratio, 2), '≤ 0.85× gzip',
      w.same ? verdict(w.ratio <= 0.85) : '**the forms differ**',
    );
    add(
      'page on the wire, revisit with its tag; baseline the same request without it (bytes)',
      `${fmt(w.revisit)} (${w.revisitStatus})`, fmt(w.br), fmt(w.revisit / w.br, 4), 'a 304',
      verdict(w.revisitStatus === 304),
    );
  }
  if (r.interrupt) {
    const i = r.interrupt;
    for (const [name, what] of [['yes', '`yes`'], ['cat', `\`cat\` of a ${fmt(BIG_FILE_BYTES / 1048576)} MiB text file`]])
      add(
        `Ctrl+C through ${what}, Chromium: key press to the prompt drawn, p50 of ${FEEL_RUNS} (ms); baseline: Enter at an idle prompt, same page`,
        fmt(i[name]), fmt(i.idle), fmt(i[name] / i.idle, 1), `≤ ${TARGETS.interruptMs} ms`, verdict(i[name] <= TARGETS.interruptMs),
      );
  }
  if (r.flood)
    for (const [renderer, f] of Object.entries(r.flood))
      add(
        `\`seq 1 ${fmt(FLOOD_LINES)}\` drawn to its last line, Chromium, ${renderer === 'webgl' ? 'WebGL' : 'DOM'} renderer (drawn with ${f.drawnWith}), median of ${FEEL_RUNS} (ms); baseline: the floor page fed the same bytes from memory`,
        fmt(f.kobu), fmt(f.floor), fmt(f.ratio, 2), `≤ ${TARGETS.floodRatio}× floor`, verdict(f.ratio <= TARGETS.floodRatio),
      );
  if (r.reload) {
    const l = r.reload;
    add(
      `reload of a resumable session to its first line drawn, median of ${FEEL_RUNS} (ms); baseline: a fresh navigation's first prompt`,
      fmt(l.reload), fmt(l.prompt), `${fmt(l.over, 0)} ms over`, `≤ prompt + ${TARGETS.reloadOverMs} ms`, verdict(l.over <= TARGETS.reloadOverMs),
    );
  }
  const lines = rows.map((cells) => `| ${[...cells, ...Array(rows[0].length - cells.length).fill('')].join(' | ')} |`);
  lines.splice(1, 0, `|${' --- |'.repeat(rows[0].length)}`);
  return lines.join('\n');
}

function details(r) {
  const lines = [];
  const t = r.throughput;
  if (t)
    for (const p of PATTERNS)
      if (t[p.name])
        lines.push(
          `- throughput ${p.name}: kobu ${fmt(t[p.name].chunk)} bytes per \`OUTPUT\` message, raw reads ${fmt(t[p.name].baseRead)} bytes; ` +
            `server CPU ${fmt(t[p.name].serverCpu * 100)} %, load client CPU ${fmt(t[p.name].clientCpu * 100)} % of a core; close codes ${t[p.name].closes.join(', ')}`,
        );
  if (r.echo)
    lines.push(
      `- echo: server CPU ${fmt(r.echo.serverCpu * 100)} % of a core, ${fmt(r.echo.serverUsPerTrip, 1)} µs per round trip; ` +
        `load client CPU ${fmt(r.echo.clientCpu * 100)} % of a core; p50 ${fmt(r.echo.toRelayP50, 2)}× the minimal relay's, ` +
        `${fmt(r.echo.toRelayProcessP50, 2)}× that of the same relay in a process of its own (${fmt(r.echo.relayProcessP50)} µs)`,
    );
  if (r.syscalls?.error) lines.push(`- system calls: ${r.syscalls.error}`);
  else if (r.syscalls) {
    const list = (o) => Object.entries(o).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v}`).join(', ');
    lines.push(
      `- system calls per echo, over ${fmt(SYSCALL_ROUNDS)} round trips: loop thread ${list(r.syscalls.loop)}; ` +
        `with threads and child ${list(r.syscalls.all)}`,
    );
  }
  if (r.open)
    lines.push(
      `- open: ${OPEN_SESSIONS} WebSocket sessions (\`cat\`) asked for at the same instant, each typing a line as soon as it may, ` +
        `against ${OPEN_SESSIONS} forkpty'd \`cat\`s in one small process; server CPU ${fmt(r.open.serverCpu * 100)} % of a core while opening`,
    );
  if (r.scale) {
    const s = r.scale;
    lines.push(
      `- scale: ${fmt(SESSIONS)} forkpty'd \`cat\` children in one small process (the raw pty column) took ${fmt(s.baseUpS, 2)} s; kobu, opening: ` +
        `server CPU ${fmt(s.openServerCpu * 100)} %, load client ${fmt(s.openClientCpu * 100)} % of a core; ` +
        `${fmt(s.threadsOpen)} threads and ${fmt(s.fdsPerSession, 1)} descriptors per session while open; ` +
        `typing p50 ${fmt(s.typingP50, 2)} ms (late sends skipped: ${s.typingSkipped}), p99 per second ${s.typingBySecond}; burst p50 ${fmt(s.burstP50, 1)} ms (lost: ${s.burstLost}), the raw loop's burst (the same line into its 1,000 terminals at once, read through epoll) p50 ${fmt(s.baseBurstP50, 1)} ms; ` +
        `load client CPU over the whole run ${fmt(s.clientCpu * 100)} %`,
    );
  }
  if (r.slow)
    lines.push(
      `- slow consumer: server RSS ${fmt(r.slow.rss)} KiB when reading stopped; the flooding child used ${fmt(r.slow.childCpu * 100, 1)} % CPU ` +
        `and the server ${fmt(r.slow.serverCpu * 100, 1)} % from 1 s to ${Math.min(8, SLOW_SECONDS)} s (throttled through the terminal); child ended after the drop: ${r.slow.childGone}`,
    );
  if (r.page && Number.isFinite(r.page.prompt))
    lines.push(
      `- page: medians after navigation: DOMContentLoaded ${fmt(r.page.dcl)} ms (the page's script has run), ` +
        `terminal created ${fmt(r.page.term)} ms, prompt drawn ${fmt(r.page.prompt)} ms; floor page (${fmt(r.page.floorBytes)} bytes): ` +
        `DOMContentLoaded ${fmt(r.page.floorDcl)} ms, terminal created ${fmt(r.page.floorTerm)} ms, prompt drawn ${fmt(r.page.floorPrompt)} ms`,
    );
  if (r.wire?.browserError) lines.push(`- wire: Chromium not measured: ${r.wire.browserError}`);
  else if (r.wire)
    lines.push(
      `- wire: headless Chromium got the page as ${r.wire.chromiumEncoding}; its navigation entry's transfer size ` +
        `${fmt(r.wire.chromiumFirst)} bytes on the first visit and ${fmt(r.wire.chromiumReload)} bytes on a reload`,
    );
  return lines.join('\n');
}

function report(r, m) {
  return [
    `Measured ${m.date} on ${m.cores} cores, ${m.model}, Linux ${m.kernel}, kobu at ${m.commit}, ` +
      `load average ${m.load} at the start and ${os.loadavg().map((x) => x.toFixed(1)).join(', ')} at the end` +
      (QUICK ? ' (**--quick run: not for comparison**)' : '') + '.',
    `Medians of ${RUNS} runs (throughput, echo) and ${SCALE_RUNS} runs (scale, slow consumer); every ratio is the median of per-run ratios, ` +
      'each run of kobu paired with a raw pseudo-terminal run right before it.',
    '',
    table(r),
    '',
    details(r),
  ].join('\n');
}

const START = '<!-- figures:begin -->';
const END = '<!-- figures:end -->';

function writeReadme(text) {
  const path = join(here, 'README.md');
  const readme = readFileSync(path, 'utf8');
  const a = readme.indexOf(START);
  const b = readme.indexOf(END);
  if (a < 0 || b < a) throw new Error(`${path} lacks the ${START} ... ${END} markers`);
  writeFileSync(path, `${readme.slice(0, a + START.length)}\n${text}\n${readme.slice(b)}`);
}

// Memory of sessions that can be resumed: idle ones while attached, and
// detached ones whose commands printed far more than the history keeps.
// The WebSocket client is the test suite's (tests/node_modules).
async function reattach() {
  const { default: WebSocket } = await import(pathToFileURL(join(root, 'tests/node_modules/ws/wrapper.mjs')).href);
  const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  // A resumable session, once its identity message has come.
  const openResumable = (kobu) =>
    new Promise((resolveOpen, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${kobu.port}/ws`, 'tty');
      ws.on('open', () => ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24, resumable: true }))));
      ws.on('message', (d) => d[0] === 0x33 && resolveOpen(ws));
      ws.on('error', reject);
    });
  const outputBytes = async (kobu) => {
    const text = await (await fetch(`${kobu.url}/metrics`)).text();
    return Number(/^kobu_output_bytes_total (\d+)$/m.exec(text)[1]);
  };
  // The same number of plain sessions first, in the same server, so that
  // what the library and the allocator take on the way is not counted as
  // the cost of a resumable session.
  const openPlain = (kobu) =>
    new Promise((resolveOpen, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${kobu.port}/ws`, 'tty');
      ws.on('open', () => ws.send(Buffer.from(JSON.stringify({ columns: 80, rows: 24 }))));
      ws.on('message', (d) => d[0] === 0x32 && resolveOpen(ws));
      ws.on('error', reject);
    });
  const [plain, idle] = await withKobu(['--detach-timeout', '300', '-W', 'cat'], async (kobu) => {
    const measure = async (openOne) => {
      const before = rssKiB(kobu.pid);
      const open = [];
      for (let i = 0; i < IDLE_RESUMABLE; i++) open.push(await openOne(kobu));
      await sleep(1000);
      return [(rssKiB(kobu.pid) - before) / IDLE_RESUMABLE, open];
    };
    // A first batch stays open, so that neither measured batch takes the
    // memory of the server's start-up or of sessions closed before it.
    const [, warmOpen] = await measure(openPlain);
    const [plainKiB, plainOpen] = await measure(openPlain);
    const [resumableKiB, resumableOpen] = await measure(openResumable);
    for (const ws of [...warmOpen, ...plainOpen, ...resumableOpen]) ws.close(1000, 'end');
    return [plainKiB, resumableKiB];
  });
  log(`reattach: ${IDLE_RESUMABLE} idle sessions, ${fmt(plain, 1)} KiB each; resumable ones ${fmt(idle, 1)} KiB each`);
  const detached = await withKobu(
    ['--metrics', '--detach-timeout', '600', '--max-detached', '10000', '--max-detached-per-user', '10000',
      '--scrollback-bytes', String(SCROLLBACK), '--', 'sh', '-c', `head -c ${DETACHED_PRINT} /dev/zero; exec sleep 600`],
    async (kobu) => {
      // As many plain sessions opened and ended first: the memory their
      // connections leave to the allocator is not the detached sessions'.
      for (let i = 0; i < DETACHED; i++) (await openPlain(kobu)).close(1000, 'end');
      await sleep(1000);
      const before = rssKiB(kobu.pid);
      for (let i = 0; i < DETACHED; i++) (await openResumable(kobu)).terminate();
      const deadline = Date.now() + 600000;
      while ((await outputBytes(kobu)) < DETACHED * DETACHED_PRINT) {
        if (Date.now() > deadline) throw new Error('the detached sessions did not print everything');
        await sleep(200);
      }
      // at rest: the last output read and booked a moment ago
      await sleep(2000);
      return (rssKiB(kobu.pid) - before) / DETACHED;
    },
  );
  log(`reattach: ${DETACHED} detached sessions that printed ${DETACHED_PRINT} bytes each, ${fmt(detached, 1)} KiB each`);
  return { plain, idle, detached };
}

// A shared session (--share) with VIEWERS viewers joined: the holder's echo
// p50 against the same kind of session without viewers, taking turns; then a
// flood the holder starts, watched by all of them: bytes per second to the
// viewers, the server's CPU, and its memory per viewer at the worst moment.
const VIEWERS = QUICK ? 20 : 100;
const SHARE_FLOOD = QUICK ? '16M' : '64M';
async function share() {
  const echoRuns = [];
  await withKobu(['--share', '--max-viewers', '1000', '-W', ...ECHO_CHILD], async (kobu) => {
    for (let r = 0; r < RUNS; r++) {
      const alone = await client('share', kobu, ['--viewers', '0', '--rounds', String(ECHO_ROUNDS), '--warmup', '200']);
      const watched = await client('share', kobu, ['--viewers', String(VIEWERS), '--rounds', String(ECHO_ROUNDS), '--warmup', '200']);
      echoRuns.push({ alone, watched });
      log(`share echo ${r + 1}/${RUNS}: p50 ${watched.p50_us} µs with ${VIEWERS} viewers, ${alone.p50_us} µs without`);
    }
  });
  const floodRuns = [];
  const flood = ['sh', '-c', `stty -echo; echo ready; read go; head -c ${SHARE_FLOOD} /dev/zero; exec sleep 600`];
  for (let r = 0; r < SCALE_RUNS; r++) {
    await withKobu(['--share', '--max-viewers', '1000', '-W', '--', ...flood], async (kobu) => {
      const run = await client('share', kobu, ['--viewers', String(VIEWERS), '--flood', '1']);
      floodRuns.push(run);
      log(`share flood ${r + 1}/${SCALE_RUNS}: ${run.viewer_mib_per_s} MiB/s to ${VIEWERS} viewers, server CPU ${run.server_cpu}, RSS ${run.rss_alone_kib} -> ${run.rss_max_kib} KiB`);
    });
  }
  return {
    p50: median(echoRuns.map((x) => x.watched.p50_us)),
    aloneP50: median(echoRuns.map((x) => x.alone.p50_us)),
    ratio: median(echoRuns.map((x) => x.watched.p50_us / x.alone.p50_us)),
    mibPerS: median(floodRuns.map((x) => x.viewer_mib_per_s)),
    holderMib: floodRuns[0].holder_bytes / 1048576,
    serverCpu: median(floodRuns.map((x) => x.server_cpu)),
    perViewerKiB: median(floodRuns.map((x) => (x.rss_max_kib - x.rss_alone_kib) / VIEWERS)),
  };
}

const steps = { throughput, echo, syscalls, open, spawner, scale, slow, page, wire, reattach, share, interrupt, flood, reload };
const results = {};
const m = machine();
log(`kobu ${KOBU}; ${m.cores} cores, ${m.model}`);
let failed = false;
for (const name of Object.keys(steps)) {
  if (!ONLY.includes(name)) continue;
  const t0 = Date.now();
  try {
    results[name] = await steps[name]();
  } catch (err) {
    failed = true;
    log(`${name} failed: ${err.stack || err}`);
  }
  log(`${name} took ${((Date.now() - t0) / 1000).toFixed(0)} s`);
}
const text = report(results, m);
console.log(text);
if (WRITE_README) writeReadme(text);
process.exitCode = failed ? 1 : 0;
