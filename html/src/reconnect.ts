// What the page does after a session ended: a connection lost under a live
// command, or a server that shut down, is retried by itself a bounded
// number of times; everything else waits for the user (Enter or the
// button), or for a reload when a new sign-in is needed.
import type { IDisposable } from '@xterm/xterm';
import { bindAll } from './bind';
import type { Ending } from './endings';

// Waits before each automatic attempt, in ms; after the last one the page
// stops and waits for the user.
export const RETRY_DELAYS = [500, 1000, 2000, 4000, 8000, 15000];

// Where the page says what comes next: the strip above the terminal, with
// a button when there is something to do.
export interface Notice {
  show(text: string, label?: string, action?: () => void): void;
}

export class Reconnect implements IDisposable {
  // off with disableReconnect: every ending waits for the user
  enabled = true;
  private attempt = 0;
  // reattaches held back by the server's throttle in a row
  private held = 0;
  // why the page is retrying by itself: a lost connection, or a server
  // that shut down and takes the next session from whoever answers
  private retrying: 'lost' | 'shutdown' | undefined;
  // the user was told to press Enter, and Enter now reconnects
  waitingForUser = false;
  private timer: number | undefined;

  status!: Notice;

  // connect: opens the next connection
  constructor(private connect: () => void) {
    bindAll(this);
  }

  dispose(): void {
    window.clearTimeout(this.timer);
  }

  // A session is up: the next ending starts counting afresh.
  opened(): void {
    this.attempt = 0;
    this.retrying = undefined;
    this.waitingForUser = false;
  }

  // Tells the user why the session ended and does what comes next. A
  // failed retry keeps retrying while the server is unreachable or refuses
  // (a restart behind a balancer may meet an instance that drains).
  ended(ending: Ending): void {
    const { status } = this;
    console.log(`[kobu] session ended: ${ending.kind}`);
    this.waitingForUser = false;
    if (ending.next === 'reload') {
      status.show(ending.text, 'Reload', () => window.location.reload());
      return;
    }
    const retrying = this.retrying;
    // a reattach held back by the server's throttle is tried again later
    // with the waits growing; its own count, as each try opens a connection
    const throttled = ending.kind === 'throttled';
    if (!throttled) this.held = 0;
    if (this.enabled && throttled && this.held < RETRY_DELAYS.length) {
      const delay = RETRY_DELAYS[this.held++];
      status.show(`${ending.text} Trying again in ${Math.ceil(delay / 1000)} s\u2026`, 'Reconnect now', this.now);
      this.timer = window.setTimeout(this.now, delay);
      return;
    }
    const auto = retrying
      ? ending.kind === 'unreachable' || ending.kind === 'refused'
      : ending.kind === 'lost' || ending.kind === 'shutdown';
    if (this.enabled && auto && this.attempt < RETRY_DELAYS.length) {
      const why = (this.retrying = retrying ?? (ending.kind === 'shutdown' ? 'shutdown' : 'lost'));
      const delay = RETRY_DELAYS[this.attempt++];
      const s = Math.ceil(delay / 1000);
      const then = why === 'shutdown' ? `A new session opens when it answers again; trying in ${s} s` : `Reconnecting in ${s} s`;
      status.show(`${ending.text} ${then}\u2026`, 'Reconnect now', this.now);
      this.timer = window.setTimeout(this.now, delay);
      return;
    }
    // retries that ran out say so; an answer that ended them says its own
    let text = ending.text;
    if (retrying && auto) text = 'The server went away, or the network is down.';
    this.retrying = undefined;
    this.attempt = 0;
    this.waitingForUser = true;
    status.show(`${text} Press \u23ce to reconnect.`, 'Reconnect', this.now);
  }

  now(): void {
    window.clearTimeout(this.timer);
    this.waitingForUser = false;
    this.status.show('Reconnecting\u2026');
    this.connect();
  }
}
