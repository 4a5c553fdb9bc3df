// The floor page: the terminal emulator's core and kobu's WebSocket
// protocol, nothing else. No add-on, no framework, no token request, the
// default renderer. kobu's own page cannot draw its first prompt sooner than
// this, so the benchmarks give the page's time as a ratio to it.
import { Terminal } from '@xterm/xterm';

const OUTPUT = 0x30;
const TITLE = 0x31;

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const term = new Terminal();
term.open(document.getElementById('terminal'));
// The benchmark watches this assignment, as it does on kobu's page.
window.term = term;

const url = new URL('ws', window.location.href);
url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
const socket = new WebSocket(url, ['tty']);
socket.binaryType = 'arraybuffer';
socket.onopen = () => {
  socket.send(encoder.encode(JSON.stringify({ AuthToken: '', columns: term.cols, rows: term.rows })));
};
socket.onmessage = (event) => {
  const data = new Uint8Array(event.data);
  if (data[0] === OUTPUT) term.write(data.subarray(1));
  else if (data[0] === TITLE) document.title = decoder.decode(data.subarray(1));
};
term.onData((text) => socket.send(encoder.encode(`0${text}`)));
