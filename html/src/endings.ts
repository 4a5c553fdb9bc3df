// Why a session ended and what the page does next, from the close status,
// its reason text and, for a handshake that failed, what a plain request to
// the server answered. Kept free of the DOM so it can be tested alone.
import { CLOSE_FAILED } from './protocol';

// auto: reconnect by itself (the command may still be alive, or a server
// that restarts will start a new one);
// enter: the user reconnects with Enter or the button;
// reload: a new page load is needed (a new sign-in).
export type Next = 'auto' | 'enter' | 'reload';

export interface Ending {
  kind: 'exited' | 'not-started' | 'closed' | 'shutdown' | 'auth' | 'refused' | 'unreachable' | 'lost';
  text: string;
  next: Next;
}

// What a request of the token path answered after a failed handshake: an
// HTTP status, or 0 when the server could not be reached at all.
export type Probe = number;

// A command's end, from the reason "exit N" or "signal N".
function exited(reason: string): Ending {
  const m = /^(exit|signal) (\d+)$/.exec(reason);
  let text = 'The command ended.';
  if (m && m[1] === 'exit') text = `The command exited with status ${m[2]}.`;
  if (m && m[1] === 'signal') text = `The command was ended by signal ${m[2]}.`;
  return { kind: 'exited', text, next: 'enter' };
}

export function endingOfClose(code: number, reason: string): Ending {
  if (code === 1000 || code === CLOSE_FAILED) return exited(reason);
  if (code === 1008) return { kind: 'auth', text: 'Authentication failed.', next: 'reload' };
  if (code === 1011 && reason.startsWith('could not start the command')) {
    return { kind: 'not-started', text: `The command could not be started: ${reason.slice(29)}.`, next: 'enter' };
  }
  // a server that stops, or restarts, takes its sessions with it
  if (code === 1001 && reason === 'server shutting down') {
    return { kind: 'shutdown', text: 'The server is shutting down.', next: 'auto' };
  }
  // Anything else with a reason is the server's decision; without one, the
  // connection broke (1006), or the server went down (1001) while the
  // command was alive.
  if (reason) return { kind: 'closed', text: `The server closed the session: ${reason}.`, next: 'enter' };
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

// Waits before each automatic attempt, in ms; after the last one the page
// stops and waits for the user.
export const RETRY_DELAYS = [500, 1000, 2000, 4000, 8000, 15000];
