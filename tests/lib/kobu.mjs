// Starts the real kobu binary for black-box and browser tests, and collects
// its log so tests can wait for lines instead of sleeping.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { childrenOf } from './proc.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const KOBU_BIN = process.env.KOBU_BIN || join(root, 'build/kobu');

// Servers started by this test file that have not ended: a wait that times
// out shows the tail of their logs, which is usually what explains it.
const running = new Set();

// The last n lines of a text, for failure messages.
export function tail(text, n = 20) {
  const lines = String(text).trimEnd().split('\n');
  return lines.slice(-n).join('\n');
}

// Resolves with p's value, or fails after timeout ms saying what it was
// waiting for; for promises that depend on another party (a dialog, an
// exit, a close) and would otherwise hang the test until the runner gives up.
export function within(p, timeout, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeout} ms waiting for ${describe(what)}${serverLogs()}`)), timeout);
  });
  return Promise.race([p, expired]).finally(() => clearTimeout(timer));
}

function describe(what) {
  return typeof what === 'function' ? what() : what;
}

function serverLogs() {
  let out = '';
  for (const k of running) out += `\n--- last lines of kobu ${k.args.join(' ')} (pid ${k.pid}):\n${tail(k.log)}`;
  return out;
}

// Polls check() until it returns a truthy value or the deadline passes. A
// check that itself never settles (a page that stopped answering) is bounded
// by the same deadline. `what` (a string, or a function read at failure
// time so that it shows what was seen last) names the condition; the
// message ends with the last log lines of the servers still running.
export async function waitFor(check, { timeout = 30000, interval = 20, what = 'condition' } = {}) {
  const started = Date.now();
  const deadline = started + timeout;
  for (;;) {
    const value = await within(Promise.resolve().then(check), Math.max(deadline - Date.now(), 1000), () =>
      `${describe(what)} (the check itself did not finish)`,
    );
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${Date.now() - started} ms waiting for ${describe(what)}${serverLogs()}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function tempDir(prefix = 'kobu-test-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Runs kobu to completion (for command-line tests): {code, signal, stdout, stderr}.
// prefix, when given, is a command that ends by running kobu with its
// arguments appended (e.g. one that moves itself into a cgroup first).
export function runKobu(args, { timeout = 20000, env, prefix = [] } = {}) {
  return new Promise((resolvePromise, reject) => {
    const [file, ...rest] = [...prefix, KOBU_BIN, ...args];
    const child = spawn(file, rest, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`kobu ${args.join(' ')} did not end; stderr:\n${stderr}`));
    }, timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      child.stdout.on('end', () => {});
      setImmediate(() => resolvePromise({ code, signal, stdout, stderr }));
    });
  });
}

// A running server. Without -p/--port or a socket interface the options get
// "-p 0" so that parallel tests never share a port.
export class Kobu {
  constructor(args, { env, cwd, prefix = [] } = {}) {
    const hasPort = args.some((a) => a === '-p' || a.startsWith('--port') || /^-p\d/.test(a));
    const cmdStart = args.indexOf('--');
    const opts = cmdStart >= 0 ? args.slice(0, cmdStart) : args;
    const finalArgs = hasPort ? args : ['-p', '0', ...args];
    this.args = finalArgs;
    this.log = '';
    this.exited = null;
    // A prefix (see runKobu) execs kobu in its own process, so the pid stays kobu's.
    const [file, ...rest] = [...prefix, KOBU_BIN, ...finalArgs];
    this.proc = spawn(file, rest, { env: { ...process.env, ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.log += d));
    this.proc.stderr.on('data', (d) => (this.log += d));
    running.add(this);
    this.exitPromise = new Promise((r) =>
      this.proc.on('exit', (code, signal) => {
        running.delete(this);
        r((this.exited = { code, signal }));
      }),
    );
    void opts;
  }

  get pid() {
    return this.proc.pid;
  }

  // Resolves with the listening port once the server has logged it.
  async ready() {
    const m = await this.waitLog(/ Listening on port: (\d+)/);
    this.port = Number(m[1]);
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.port}`;
  }

  // Waits for a log line matching re (searching only after `from` chars).
  async waitLog(re, { timeout = 30000, from = 0 } = {}) {
    return waitFor(
      () => {
        const m = this.log.slice(from).match(re);
        if (m) return m;
        if (this.exited) throw new Error(`kobu exited (${JSON.stringify(this.exited)}) before logging ${re}; log:\n${this.log}`);
        return null;
      },
      { timeout, what: `log ${re}` },
    );
  }

  count(re) {
    return (this.log.match(new RegExp(re, 'g')) || []).length;
  }

  // Descriptors the server holds now.
  fdCount() {
    return readdirSync(`/proc/${this.pid}/fd`).length;
  }

  fds() {
    return readdirSync(`/proc/${this.pid}/fd`).map((fd) => {
      try {
        return readlinkSync(`/proc/${this.pid}/fd/${fd}`);
      } catch {
        return '?';
      }
    });
  }

  // Resident memory in KiB.
  rssKiB() {
    const m = readFileSync(`/proc/${this.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
    return Number(m[1]);
  }

  // Child processes of the server and whether any is a zombie.
  children() {
    return childrenOf(this.pid);
  }

  // Every process below the server (its children, theirs, ...) with its
  // command name, e.g. to see whether a program run in a session has ended.
  descendants() {
    const parents = new Map();
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        const close = stat.lastIndexOf(')');
        const rest = stat.slice(close + 2).split(' ');
        parents.set(Number(entry), { pid: Number(entry), ppid: Number(rest[1]), state: rest[0], name: stat.slice(stat.indexOf('(') + 1, close) });
      } catch {
        // the process went away while we looked
      }
    }
    const out = [];
    const below = new Set([this.pid]);
    for (let grew = true; grew; ) {
      grew = false;
      for (const p of parents.values()) {
        if (below.has(p.ppid) && !below.has(p.pid)) {
          below.add(p.pid);
          out.push(p);
          grew = true;
        }
      }
    }
    return out;
  }

  // Stops the server and checks that it ended in order (status 0), with
  // nothing for the sanitizers to report.
  async stopClean(sig = 'SIGINT') {
    const { code, signal } = await this.stop(sig);
    if (signal !== null || code !== 0 || /Sanitizer|runtime error:/.test(this.log)) {
      throw new Error(`kobu did not end cleanly (${code ?? signal}); log:\n${this.log.slice(-4000)}`);
    }
  }

  // Waits for the server to end by itself; {code, signal}.
  exit({ timeout = 30000 } = {}) {
    return within(this.exitPromise, timeout, `kobu (pid ${this.pid}) to exit`);
  }

  // Sends sig and waits for the exit; {code, signal}.
  async stop(sig = 'SIGINT', { timeout = 20000 } = {}) {
    if (!this.exited) this.proc.kill(sig);
    const t = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
    try {
      return await within(this.exitPromise, timeout + 10000, `kobu (pid ${this.pid}) to exit after ${sig} and then SIGKILL`);
    } finally {
      clearTimeout(t);
    }
  }
}
