// Plays a session recording (asciicast v2) in a terminal of its own, at real
// speed, with a bar to pause and seek. kobu serves the page at <base>/replay
// when it runs with --replay, and the recording beside it at
// <base>/replay.cast; nothing else is asked of the server: no token, no
// WebSocket, no command.
import { Terminal } from '@xterm/xterm';

export interface CastEvent {
  time: number;
  code: string; // "o" output, "r" resize, "i" input, "m" marker
  data: string;
}

export interface Cast {
  width: number;
  height: number;
  title?: string;
  events: CastEvent[];
  duration: number;
}

// Reads a recording. Lines that are not events (a last line cut short when
// the disk filled up) are left out rather than failing the whole replay.
export function parseCast(text: string): Cast {
  const lines = text.split('\n').filter((line) => line.trim() !== '');
  if (lines.length === 0) throw new Error('the recording is empty');
  let header: { version?: unknown; width?: unknown; height?: unknown; title?: unknown } | null;
  try {
    header = JSON.parse(lines[0]);
  } catch {
    header = null;
  }
  if (header?.version !== 2) throw new Error('not an asciicast v2 recording');
  const events: CastEvent[] = [];
  for (const line of lines.slice(1)) {
    let e: unknown;
    try {
      e = JSON.parse(line);
    } catch {
      continue;
    }
    // A time JSON cannot hold as a finite number (1e999) would end the
    // recording at infinity.
    if (!Array.isArray(e) || !Number.isFinite(e[0]) || typeof e[1] !== 'string' || typeof e[2] !== 'string') continue;
    events.push({ time: Math.max(e[0], (events.length > 0 ? events[events.length - 1].time : 0)), code: e[1], data: e[2] });
  }
  return {
    width: headerSize(header.width, 80),
    height: headerSize(header.height, 24),
    title: typeof header.title === 'string' ? header.title : undefined,
    events,
    duration: (events.length > 0 ? events[events.length - 1].time : 0),
  };
}

// A size in the header: whole columns or rows in the range a resize event
// can give (see parseSize), else the fallback. A huge one would have the
// terminal allocate a screen of that size.
function headerSize(value: unknown, fallback: number): number {
  const n = Number(value);
  return Number.isInteger(n) && n >= 1 && n <= 9999 ? n : fallback;
}

// "COLSxROWS", or null for anything else.
export function parseSize(text: string): [number, number] | null {
  const m = /^(\d{1,4})x(\d{1,4})$/.exec(text);
  if (!m || Number(m[1]) < 1 || Number(m[2]) < 1) return null;
  return [Number(m[1]), Number(m[2])];
}

// Longest wait between two looks at the clock, so the time shown moves on
// even through a long pause in the recording.
const TICK_MS = 250;

// Feeds a recording's events to a terminal by the clock. Every change goes
// through term.write in order; a resize waits in a write callback for the
// output before it, so it lands between the same bytes as it did live.
export class Player {
  private next = 0;
  private position = 0;
  private startedAt = 0;
  private timer: number | undefined;
  playing = false;

  constructor(
    private readonly cast: Cast,
    private readonly term: Terminal,
    private readonly onChange: (position: number, playing: boolean) => void,
  ) {}

  get time(): number {
    return this.position;
  }

  play() {
    if (this.playing) return;
    if (this.next >= this.cast.events.length) this.seek(0);
    this.playing = true;
    this.startedAt = performance.now() - this.position * 1000;
    this.tick();
  }

  pause() {
    if (!this.playing) return;
    this.playing = false;
    window.clearTimeout(this.timer);
    this.position = Math.min(this.cast.duration, (performance.now() - this.startedAt) / 1000);
    this.onChange(this.position, false);
  }

  // Shows the screen as it was at time t: the terminal starts over and gets
  // everything up to t at once.
  seek(t: number) {
    t = Math.min(Math.max(0, t), this.cast.duration);
    this.term.write('\x1bc');
    this.resize(this.cast.width, this.cast.height);
    this.next = 0;
    this.position = t;
    this.applyUntil(t);
    if (this.playing) {
      this.startedAt = performance.now() - t * 1000;
      this.tick();
    } else {
      this.onChange(t, false);
    }
  }

  dispose() {
    this.playing = false;
    window.clearTimeout(this.timer);
  }

  private tick = () => {
    window.clearTimeout(this.timer);
    if (!this.playing) return;
    this.position = Math.min(this.cast.duration, (performance.now() - this.startedAt) / 1000);
    this.applyUntil(this.position);
    if (this.next >= this.cast.events.length) {
      this.playing = false;
      this.position = this.cast.duration;
      this.onChange(this.position, false);
      return;
    }
    this.onChange(this.position, true);
    const wait = (this.cast.events[this.next].time - this.position) * 1000;
    this.timer = window.setTimeout(this.tick, Math.max(0, Math.min(wait, TICK_MS)));
  };

  // Writes the events due by time t; runs of output go out as one write.
  private applyUntil(t: number) {
    const events = this.cast.events;
    let output = '';
    while (this.next < events.length && events[this.next].time <= t) {
      const e = events[this.next++];
      if (e.code === 'o') {
        output += e.data;
      } else if (e.code === 'r') {
        const size = parseSize(e.data);
        if (!size) continue;
        if (output) this.term.write(output);
        output = '';
        this.resize(size[0], size[1]);
      }
    }
    if (output) this.term.write(output);
  }

  private resize(columns: number, rows: number) {
    this.term.write('', () => this.term.resize(columns, rows));
  }
}

function formatTime(t: number): string {
  const m = Math.floor(t / 60);
  const s = (t - m * 60).toFixed(1).padStart(4, '0');
  return `${m}:${s}`;
}

// Font sizes the recording is scaled between to fit the window's width;
// below the smallest it scrolls.
export const FONT_MIN = 8;
export const FONT_MAX = 16;

// The player's own layout: the recording keeps its size and scrolls inside
// its box, which ends where the bar begins, so the bar always takes clicks.
const STYLE = `
#terminal-container .kobu-term{overflow:auto;background:#2b2b2b}
#terminal-container .kobu-term .terminal{height:auto;width:max-content}
.kobu-replay-bar{display:flex;flex:0 0 auto;align-items:center;gap:8px;padding:4px 8px;background:#1e1e1e;color:#d2d2d2;font:13px system-ui,sans-serif}
.kobu-replay-bar button{font:inherit;min-width:5em}
.kobu-replay-bar input{flex:1;min-width:0}
.kobu-replay-bar span{font-variant-numeric:tabular-nums;white-space:nowrap}`;

// Scales the font so the recording's columns fill the box's width, within
// FONT_MIN and FONT_MAX; cells grow with the font but not quite in step, so
// the size is stepped down until the columns fit.
export function fitFont(term: Terminal, box: HTMLElement): void {
  const cellWidth = () => (term as any)._core._renderService.dimensions.css.cell.width as number;
  // the terminal's padding; read afresh, as a scroll bar may come or go
  const width = () => box.clientWidth - 10;
  if (!cellWidth() || width() <= 0) return;
  let size = term.options.fontSize ?? 13;
  size = Math.min(FONT_MAX, Math.max(FONT_MIN, Math.floor((size * width()) / (term.cols * cellWidth()))));
  term.options.fontSize = size;
  while (size > FONT_MIN && term.cols * cellWidth() > width()) term.options.fontSize = --size;
}

// The player's elements: the terminal's box, and under it the bar with
// play/pause, the position slider and the time.
function playerElements(root: HTMLElement) {
  const style = document.createElement('style');
  style.textContent = STYLE;
  document.head.append(style);
  const container = document.createElement('div');
  container.id = 'terminal-container';
  const screen = document.createElement('div');
  screen.className = 'kobu-term';
  const bar = document.createElement('div');
  bar.className = 'kobu-replay-bar';
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Play';
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.min = '0';
  slider.step = '0.01';
  slider.setAttribute('aria-label', 'Position');
  const clock = document.createElement('span');
  bar.append(button, slider, clock);
  container.append(screen, bar);
  root.append(container);
  return { container, screen, button, slider, clock };
}

// Builds the page, fetches the recording and plays it.
export async function startReplay(root: HTMLElement, castUrl: string) {
  const { container, screen, button, slider, clock } = playerElements(root);

  const term = new Terminal({
    fontSize: 13,
    fontFamily: 'Consolas,Liberation Mono,Menlo,Courier,monospace',
    theme: { foreground: '#d2d2d2', background: '#2b2b2b', cursor: '#adadad' },
    disableStdin: true,
    scrollback: 10000,
  });
  term.open(screen);
  const fit = () => fitFont(term, screen);
  window.term = Object.assign(term, { fit });
  // the recording's own resizes and the window's change what fits
  term.onResize(fit);
  new ResizeObserver(fit).observe(container);

  let cast: Cast;
  try {
    const resp = await fetch(castUrl, { cache: 'no-store' });
    if (!resp.ok) throw new Error(`${castUrl}: HTTP ${resp.status}`);
    cast = parseCast(await resp.text());
  } catch (e) {
    term.write(`\x1b[31mCannot replay the recording: ${String(e)}\x1b[0m\r\n`);
    button.disabled = true;
    slider.disabled = true;
    return;
  }
  if (cast.title) document.title = cast.title;
  else document.title = 'kobu - replay';
  slider.max = String(cast.duration);
  const total = formatTime(cast.duration);
  const player = new Player(cast, term, (position, playing) => {
    slider.value = String(position);
    clock.textContent = `${formatTime(position)} / ${total}`;
    button.textContent = playing ? 'Pause' : 'Play';
  });
  button.addEventListener('click', () => (player.playing ? player.pause() : player.play()));
  slider.addEventListener('input', () => player.seek(Number(slider.value)));
  player.seek(0);
  player.play();
}
