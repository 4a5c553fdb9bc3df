// The flood's floor page: the output of `seq 1 2000000` as the terminal
// sends it (every line ending in "\r\n"), then the prompt, made in memory
// and written to the same emulator with the same renderer as kobu's page
// (`?renderer=webgl` or `dom`), in chunks of the size kobu's messages carry.
// No page can draw that flood sooner, so the benchmark gives kobu's time as
// a ratio to this one.
import { Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';

const CHUNK = 64 * 1024;

const term = new Terminal();
term.open(document.getElementById('terminal'));
const renderer = new URLSearchParams(window.location.search).get('renderer') || 'webgl';
let drawnWith = 'dom';
if (renderer === 'webgl') {
  try {
    term.loadAddon(new WebglAddon());
    drawnWith = 'webgl';
  } catch {
    // no WebGL here: the emulator's own renderer draws, as on kobu's page
  }
}
window.term = term;

// Builds the bytes, then waits to be told to write them, so that building
// them is not timed.
function floodBytes(count, prompt) {
  const encoder = new TextEncoder();
  const parts = [];
  let text = '';
  for (let i = 1; i <= count; i++) {
    text += `${i}\r\n`;
    if (text.length >= CHUNK) {
      parts.push(encoder.encode(text));
      text = '';
    }
  }
  parts.push(encoder.encode(text + prompt));
  return parts;
}

window.floodReady = (count, prompt) => {
  window.floodParts = floodBytes(count, prompt);
  return { renderer: drawnWith, bytes: window.floodParts.reduce((n, p) => n + p.length, 0) };
};
window.flood = () => {
  for (const part of window.floodParts) term.write(part);
  window.floodParts = undefined;
};
