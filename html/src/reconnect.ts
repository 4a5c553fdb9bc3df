// What the page does after a session ended: a connection lost under a live
// command, or a server that shut down, is retried by itself; everything
// else waits for the user (Enter or the button), or for a reload when a new
// sign-in is needed. A lost session that the server keeps for a while is
// tried for as long as it keeps it; otherwise the tries are bounded.
import type { IDisposable } from '@xterm/xterm';
import { bindAll, listen, type Disposable } from './bind';
import type { Ending } from './endings';

// Waits before each automatic attempt, in ms; the last one repeats while
// the session may still be resumed, else the page then stops and waits for
// the user.
export const RETRY_DELAYS = [500, 1000, 2000, 4000, 8000, 15000];

// Endings after which the session is someone else's now (another tab took
// it, a link was revoked or its member removed): a new shell would not be
// what the user had (a guest's would be a shell of its own), so the page
// offers the user's sessions instead.
const OFFERED: Ending['kind'][] = ['taken', 'not-joined', 'removed'];

// Where the page says what comes next: the strip above the terminal, with
// a button when there is something to do.
export interface Notice {
  show(text: string, label?: string, action?: () => void, quiet?: boolean): void;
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
  // the user was told to press Enter, and Enter now reconnects (or, after
  // an ending in OFFERED, opens the user's sessions)
  waitingForUser = false;
  private offering: string | undefined;
  private timer: number | undefined;
  // the countdown shown until the next try, once a second
  private ticker: number | undefined;
  // until when (ms since the epoch) the lost session can still be resumed
  private until = 0;
  private online: Disposable;

  status!: Notice;

  // connect: opens the next connection; keptFor: the seconds the server
  // keeps the session after its connection went (0: not at all); offer:
  // shows the user's sessions, with why
  constructor(
    private connect: () => void,
    private keptFor: () => number = () => 0,
    private offer?: (text: string) => void,
  ) {
    bindAll(this);
    // the browser says the network is back: no need to wait for the timer
    this.online = listen(window, 'online', () => {
      if (this.timer === undefined) return;
      console.log('[kobu] online again: reconnecting now');
      this.now();
    });
  }

  dispose(): void {
    this.stop();
    this.online.dispose();
  }

  private stop(): void {
    window.clearTimeout(this.timer);
    window.clearInterval(this.ticker);
    this.timer = this.ticker = undefined;
  }

  // A session is up: the next ending starts counting afresh.
  opened(): void {
    this.attempt = 0;
    this.until = 0;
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
    this.offering = undefined;
    if (ending.next === 'reload') {
      status.show(ending.text, 'Reload', () => window.location.reload());
      return;
    }
    const { offer } = this;
    if (offer && OFFERED.includes(ending.kind)) {
      const text = ending.text;
      this.stop();
      this.offering = text;
      this.waitingForUser = true;
      status.show(`${text} Press \u23ce for your sessions.`, 'Your sessions', () => offer(text));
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
    if (!retrying && ending.kind === 'lost') this.until = Date.now() + this.keptFor() * 1000;
    const last = RETRY_DELAYS.length - 1;
    const delay = RETRY_DELAYS[Math.min(this.attempt, last)];
    const kept = this.retrying !== 'shutdown' && Date.now() + delay < this.until;
    if (this.enabled && auto && (this.attempt <= last || kept)) {
      const why = (this.retrying = retrying ?? (ending.kind === 'shutdown' ? 'shutdown' : 'lost'));
      this.attempt++;
      const due = Date.now() + delay;
      // the count goes down once a second; a screen reader hears it once
      const tell = (quiet: boolean) => {
        const s = Math.max(1, Math.ceil((due - Date.now()) / 1000));
        const then = why === 'shutdown' ? `A new session opens when it answers again; trying in ${s} s` : `Reconnecting in ${s} s`;
        status.show(`${ending.text} ${then}\u2026`, 'Reconnect now', this.now, quiet);
      };
      tell(false);
      this.stop();
      this.timer = window.setTimeout(this.now, delay);
      this.ticker = window.setInterval(() => tell(true), 1000);
      return;
    }
    // retries that ran out say so; an answer that ended them says its own
    let text = ending.text;
    if (retrying && auto) text = 'The server went away, or the network is down.';
    this.stop();
    this.retrying = undefined;
    this.attempt = 0;
    this.until = 0;
    this.waitingForUser = true;
    status.show(`${text} Press \u23ce to reconnect.`, 'Reconnect', this.now);
  }

  // Enter, while the page waits for the user.
  enter(): void {
    if (this.offering !== undefined && this.offer) this.offer(this.offering);
    else this.now();
  }

  now(): void {
    this.stop();
    this.waitingForUser = false;
    this.offering = undefined;
    this.status.show('Reconnecting\u2026');
    this.connect();
  }
}
