// A small client for kobu's terminal protocol over the `ws` package: connects
// with subprotocol "tty", records every message, and reports the status of
// the server's close frame.
import WebSocket from 'ws';
import { Kobu, waitFor, within } from './kobu.mjs';

// Browser to server.
export const INPUT = '0';
export const RESIZE_TERMINAL = '1';
export const PAUSE = '2';
export const RESUME = '3';
export const SHARE_COMMAND = '4';
export const OUTPUT_RECEIVED = '5';
// Server to browser.
export const OUTPUT = '0';
export const SET_WINDOW_TITLE = '1';
export const SET_PREFERENCES = '2';
export const SESSION_IDENTITY = '3';
export const SHARE_STATE = '4';

// The SESSION_IDENTITY a client was sent (which: its index, -1 for the
// last), or null when none came.
export function identityOf(client, which = 0) {
  const m = client.payloads(SESSION_IDENTITY);
  return m.length ? JSON.parse(m.at(which).toString()) : null;
}

export class TtyClient {
  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    this.closeInfo = null;
    let frameStatus = null;
    ws.on('message', (data) => this.messages.push(Buffer.from(data)));
    // ws refuses some statuses that kobu sends on purpose (1006); the refusal
    // still tells which status the server's close frame carried.
    ws.on('error', (err) => {
      const m = /invalid status code (\d+)/.exec(err.message);
      if (m) frameStatus = Number(m[1]);
    });
    this.closed = new Promise((resolve) => {
      ws.on('close', (code) => {
        // 1005: a close frame without a status; 1006 here: no close frame.
        const status = frameStatus ?? (code === 1005 || code === 1006 ? null : code);
        resolve((this.closeInfo = { status }));
      });
    });
  }

  // Sends one message: a type byte and a payload (string or Buffer).
  send(type, payload = '', options = {}) {
    this.ws.send(Buffer.concat([Buffer.from(type), Buffer.from(payload)]), { binary: true, ...options });
  }

  // The JSON_INIT message; token is left out when undefined.
  init({ columns = 80, rows = 24, token } = {}) {
    const msg = { columns, rows };
    if (token !== undefined) msg.AuthToken = token;
    this.ws.send(Buffer.from(JSON.stringify(msg)), { binary: true });
  }

  // Every message of a type, as Buffers without the type byte; OUTPUT
  // messages are the ones after the two initial messages.
  payloads(type) {
    return this.messages.filter((m) => m[0] === type.charCodeAt(0)).map((m) => m.subarray(1));
  }

  outputBytes() {
    return Buffer.concat(this.messages.slice(2).map((m) => m.subarray(1)));
  }

  output() {
    return this.outputBytes().toString('utf8');
  }

  // Waits until the terminal output matches re (a RegExp or a string).
  async waitOutput(re, { timeout = 30000 } = {}) {
    const test = typeof re === 'string' ? (s) => s.includes(re) : (s) => re.test(s);
    // once closed nothing more arrives, so a miss then is final
    await waitFor(() => {
      if (test(this.output())) return true;
      if (this.closeInfo) throw new Error(`the connection closed (${JSON.stringify(this.closeInfo)}) without output ${re}; last output: ${JSON.stringify(this.output().slice(-500))}`);
      return false;
    }, {
      timeout,
      what: () =>
        `output ${re}; the connection is ${this.closeInfo ? 'closed' : 'open'}; last output: ${JSON.stringify(this.output().slice(-500))}`,
    });
    return this.output();
  }

  // Resolves with { status } once the connection has ended.
  async waitClose({ timeout = 30000 } = {}) {
    await waitFor(() => this.closeInfo, {
      timeout,
      what: () => `the connection to close; last output: ${JSON.stringify(this.output().slice(-500))}`,
    });
    return this.closeInfo;
  }

  get open() {
    return this.ws.readyState === WebSocket.OPEN;
  }

  close() {
    this.ws.close();
    return within(this.closed, 30000, 'the close handshake to end');
  }

  // Ends the connection without a close handshake.
  terminate() {
    this.ws.terminate();
    return within(this.closed, 30000, 'the terminated connection to close');
  }
}

// Opens a session: resolves with { client } when the upgrade is accepted and
// { refused } (the HTTP status, or the socket error when the server just
// hangs up) when it is not.
// `url` replaces the server's ws://host:port (e.g. ws+unix:///path/x.sock:).
// `wsOptions` go to the WebSocket as they are (e.g. { autoPong: false }).
export function tryConnect(kobu, { url, path = '/ws', query = '', headers = {}, origin, protocol = 'tty', wsOptions = {} } = {}) {
  const target = `${url ?? kobu.wsUrl}${path}${query}`;
  const attempt = new Promise((resolve) => {
    const options = { headers, handshakeTimeout: 30000, ...wsOptions };
    if (origin !== undefined) options.origin = origin;
    const ws = new WebSocket(target, protocol, options);
    const client = new TtyClient(ws);
    ws.once('open', () => resolve({ client }));
    ws.once('unexpected-response', (_req, res) => {
      res.resume();
      ws.terminate();
      resolve({ refused: res.statusCode });
    });
    ws.once('error', (err) => {
      if (ws.readyState !== WebSocket.OPEN) resolve({ refused: err.code || err.message });
    });
  });
  // the handshake timeout ends every attempt; this only names a stuck one
  return within(attempt, 40000, `the upgrade of ${target} to be answered`);
}

// Opens a session that must be accepted.
export async function connect(kobu, options) {
  const { client, refused } = await tryConnect(kobu, options);
  if (!client) throw new Error(`upgrade refused with HTTP ${refused}`);
  return client;
}

// Connects, sends JSON_INIT and waits for the two initial messages.
export async function startSession(kobu, { init = {}, ...options } = {}) {
  const client = await connect(kobu, options);
  client.init(init);
  await waitFor(() => client.messages.length >= 2 || client.closeInfo, {
    what: () => `the initial messages; got ${client.messages.length}`,
  });
  return client;
}

// Starts kobu for test t and stops it when the test ends; the server must then
// end cleanly (status 0, so a sanitizer report fails the test).
export async function serve(t, args, opts) {
  const k = new Kobu(args, opts);
  t.after(() => k.stopClean());
  return k.ready();
}
