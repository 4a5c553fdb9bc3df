// Message type bytes of the terminal protocol; the server's header and the
// tests' client carry the same values, and a test keeps the three equal.

// Server to page.
export const OUTPUT = '0';
export const SET_WINDOW_TITLE = '1';
export const SET_PREFERENCES = '2';
export const SESSION_IDENTITY = '3';
export const SHARE_STATE = '4';
// Page to server.
export const INPUT = '0';
export const RESIZE_TERMINAL = '1';
export const PAUSE = '2';
export const RESUME = '3';
export const SHARE_COMMAND = '4';
export const OUTPUT_RECEIVED = '5';
export const JSON_INIT = '{';

// The status a page session ends with when its command failed; the close
// frame's reason says how ("exit 3", "signal 9").
export const CLOSE_FAILED = 4000;
// A newer attach of the same session, in another tab or window, took it.
export const CLOSE_TAKEN = 4003;
// A reattach was refused; the reason says why.
export const CLOSE_NOT_RESUMED = 4004;
// The owner of a shared session removed this member.
export const CLOSE_REMOVED = 4006;
