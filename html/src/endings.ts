// Why a session ended and what the page does next, from the close status,
// its reason text and, for a handshake that failed, what a plain request to
// the server answered. Kept free of the DOM so it can be tested alone.
import { CLOSE_FAILED, CLOSE_NOT_RESUMED, CLOSE_REMOVED, CLOSE_TAKEN } from './protocol';

// auto: reconnect by itself (the command may still be alive, or a server
// that restarts will start a new one);
// enter: the user reconnects with Enter or the button;
// reload: a new page load is needed (a new sign-in).
export type Next = 'auto' | 'enter' | 'reload';

export interface Ending {
  kind: 'exited' | 'not-started' | 'closed' | 'shutdown' | 'auth' | 'refused' | 'unreachable' | 'lost' | 'taken' | 'not-resumed' | 'throttled' | 'not-joined' | 'removed';
  text: string;
  next: Next;
}

// What a request of the token path answered after a failed handshake: an
// HTTP status, or 0 when the server could not be reached at all.
export type Probe = number;

// The reason text of a close frame, read once. The server sends "exit N"
// or "signal N" when the command ended ("signal 9: out of memory (...)"
// when it knows why, shown with the number), "could not start `NAME`: " (exec
// failed) or "could not start the command: " and the error when it could not
// be started, "server shutting down" when
// it stops; other words are its own decision ("idle timeout"), shown as
// they are.
export interface CloseReason {
  kind: 'exit' | 'signal' | 'not-started' | 'shutdown' | 'words' | 'none';
  // the exit status, the signal's number, the error, or the words
  detail: string;
}

const REASONS: [CloseReason['kind'], RegExp][] = [
  ['exit', /^exit (\d+)$/],
  ['signal', /^signal (\d+(?:: .+)?)$/s],
  ['not-started', /^could not start (.*)$/s],
  ['shutdown', /^(server shutting down)$/],
];

export function parseCloseReason(text: string): CloseReason {
  for (const [kind, pattern] of REASONS) {
    const m = pattern.exec(text);
    if (m) return { kind, detail: m[1] };
  }
  return { kind: text ? 'words' : 'none', detail: text };
}

// "5 minutes", "1 minute", "90 seconds".
export function duration(seconds: number): string {
  const [n, unit] = seconds >= 60 && seconds % 60 === 0 ? [seconds / 60, 'minute'] : [seconds, 'second'];
  return `${n} ${unit}${n === 1 ? '' : 's'}`;
}

// The words for a session this page cannot come back to: another tab took
// it, or the server refused the reattach (its reason as sent); timeout is
// the detach timeout the server last gave, in seconds.
export const TAKEN_WORDS = 'this session was opened in another tab or window';

export function notResumedWords(reason: string, timeout?: number): string {
  if (reason === 'session expired') {
    return `the session ended: it was not resumed within ${timeout === undefined ? 'its time' : duration(timeout)}`;
  }
  // The server no longer knows it: the program ended while nobody watched, or
  // the server it ran on stopped. Either way there is nothing to come back to.
  if (reason === 'no such session') return 'the session has ended';
  // The server ended it while nobody watched, for room, or its command for memory.
  if (reason === 'session evicted') {
    return 'the session ended: too many sessions were waiting to be resumed, and it was the oldest';
  }
  if (reason === 'session out of memory') return 'the session ended: its command ran out of memory while this page was away';
  return `the session could not be resumed: ${reason}`;
}

// The words for a join that the server refused, by its reason.
const JOIN_REFUSALS: Record<string, string> = {
  'not allowed': 'the link is not valid (it may have been revoked)',
};

export function joinRefusedWords(reason: string): string {
  // a session that ended is told in the same words to whoever comes back to it
  if (reason === 'no such session') return notResumedWords(reason);
  const why = Object.prototype.hasOwnProperty.call(JOIN_REFUSALS, reason) ? JOIN_REFUSALS[reason] : reason || 'refused';
  return `could not join the shared session: ${why}`;
}

// A refusal that may pass later, so the tab keeps its link for the next try.
export function joinMayRetry(reason: string): boolean {
  return reason === 'too many viewers' || reason === 'too many attempts';
}

// timeout: the detach timeout of the session this close ends, if any;
// joined: the connection joined someone else's session with a link.
export function endingOfClose(code: number, text: string, timeout?: number, joined = false): Ending {
  if (code === CLOSE_NOT_RESUMED && joined) return { kind: 'not-joined', text: `${joinRefusedWords(text)}.`, next: 'enter' };
  if (code === CLOSE_TAKEN) return { kind: 'taken', text: `${TAKEN_WORDS}.`, next: 'enter' };
  // held back for a while, not refused: the tab keeps its identity and
  // tries again later (many pages share an address behind a proxy)
  if (code === CLOSE_NOT_RESUMED && text === 'too many attempts') {
    return { kind: 'throttled', text: `${notResumedWords(text, timeout)}.`, next: 'auto' };
  }
  if (code === CLOSE_REMOVED) return { kind: 'removed', text: 'The owner removed you from this shared session.', next: 'enter' };
  if (code === CLOSE_NOT_RESUMED) return { kind: 'not-resumed', text: `${notResumedWords(text, timeout)}.`, next: 'enter' };
  const reason = parseCloseReason(text);
  if (code === 1000 || code === CLOSE_FAILED) {
    let words = 'The command ended.';
    if (reason.kind === 'exit') words = `The command exited with status ${reason.detail}.`;
    if (reason.kind === 'signal') words = `The command was ended by signal ${reason.detail}.`;
    return { kind: 'exited', text: words, next: 'enter' };
  }
  if (code === 1008) return { kind: 'auth', text: 'Authentication failed.', next: 'reload' };
  if (code === 1011 && reason.kind === 'not-started') {
    return { kind: 'not-started', text: `Could not start ${reason.detail}.`, next: 'enter' };
  }
  // a server that stops, or restarts, takes its sessions with it
  if (code === 1001 && reason.kind === 'shutdown') {
    return { kind: 'shutdown', text: 'The server is shutting down.', next: 'auto' };
  }
  // Anything else with a reason is the server's decision; without one, the
  // connection broke (1006), or the server went down (1001) while the
  // command was alive.
  if (reason.kind !== 'none') return { kind: 'closed', text: `The server closed the session: ${text}.`, next: 'enter' };
  return { kind: 'lost', text: 'The connection was lost.', next: 'auto' };
}

// What the server's token answer names as the reason a session would be
// refused now (it is given only to a page that passed authentication).
const REFUSALS: Record<string, string> = {
  draining: 'it is shutting down',
  max_clients: 'it is full',
  once: 'it serves only one client',
  origin: "it does not take sessions from this page's address (a proxy in front must pass the Host header on)",
};

// A handshake that failed says nothing to the page; the answer to a plain
// request tells a refusal of credentials from a refusal of the session, and
// names the reason for the latter.
export function endingOfRefusal(probe: Probe, refusal?: string): Ending {
  if (probe === 0) return { kind: 'unreachable', text: 'The server cannot be reached.', next: 'auto' };
  if (probe === 401 || probe === 407) return { kind: 'auth', text: 'Authentication failed.', next: 'reload' };
  const why = refusal !== undefined && Object.prototype.hasOwnProperty.call(REFUSALS, refusal) ? `: ${REFUSALS[refusal]}` : '';
  return { kind: 'refused', text: `The server refused the session${why}.`, next: 'enter' };
}
