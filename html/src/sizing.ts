// The terminal's size: whole cells of its box at the user's font; or, for
// a member of a shared session without the keyboard, the holder's size at
// the largest font up to the user's own at which it fits. A fit that the
// user did not cause (fonts, renderers, the strips around the terminal)
// shows no size.
import type { Terminal } from '@xterm/xterm';
import { bindAll } from './bind';
import type { ShareState } from './share';

// The smallest font a page that follows another's terminal size scales to,
// still readable on a phone; a terminal that does not fit at it scrolls in
// its box, sideways too, so that every column can be reached.
const MIN_FONT = 9;
const OVERFLOW = 'kobu-overflow';

export interface SizingHost {
  // this page types and sizes the terminal
  holding(): boolean;
  // the shared session's state, whose size a member without the keyboard
  // draws
  state(): ShareState | undefined;
  // the renderer puts cells on whole device pixels
  onGrid(): boolean;
}

// The window's size, as a fit last saw it.
function windowSize(): string {
  return `${window.innerWidth}x${window.innerHeight}`;
}

export class Sizing {
  // the font the user chose; a member that follows another's size may draw
  // smaller
  userFont: number;
  // a fit the user did not cause shows no size
  quiet = false;
  // the window's size at the last fit, so that a quiet fit that happens to
  // come first after the user resized the window still shows the new size
  private fittedWindow = '';

  constructor(
    private terminal: Terminal,
    private host: SizingHost,
  ) {
    bindAll(this);
    this.userFont = terminal.options.fontSize ?? 13;
  }

  // Sizes the emulator to whole cells of its box, at the user's font. A
  // member without the keyboard draws the holder's size instead.
  fit(): void {
    const state = this.host.state();
    this.fittedWindow = windowSize();
    if (!this.host.holding()) {
      if (state) this.follow(state);
      return;
    }
    this.overflow(false);
    this.setFont(this.userFont);
    const room = this.room();
    const cell = this.cell();
    if (!room || !cell) return;
    this.resizeTo(Math.max(2, Math.floor(room.width / cell.width)), Math.max(1, Math.floor(room.height / cell.height)));
  }

  // The terminal at the keyboard holder's size, at the largest font up to
  // the user's own at which it fits the box; what is left is empty room.
  // One too large even at the smallest font scrolls in the box.
  private follow({ columns, rows }: ShareState): void {
    this.overflow(false);
    this.resizeTo(columns, rows);
    const room = this.room();
    let cell = this.cell();
    if (!room || !cell) return;
    const fits = () => !cell || (columns * cell.width <= room.width && rows * cell.height <= room.height);
    // a cell grows about in step with the font, so the font in use gives
    // the first guess; cells snap to device pixels, so the guess is then
    // stepped down until it fits. A window that did not change keeps its
    // font, and the emulator is not redrawn for nothing.
    const current = this.terminal.options.fontSize ?? this.userFont;
    const scale = Math.min(room.width / (columns * cell.width), room.height / (rows * cell.height));
    let font = Math.max(MIN_FONT, Math.min(this.userFont, Math.floor(current * scale * 2) / 2));
    for (;;) {
      this.setFont(font);
      cell = this.cell();
      if (fits()) return;
      if (font <= MIN_FONT) return this.overflow(true);
      font = Math.max(MIN_FONT, font - 0.5);
    }
  }

  // The box scrolls a terminal larger than itself.
  private overflow(on: boolean): void {
    this.terminal.element?.parentElement?.classList.toggle(OVERFLOW, on);
  }

  private setFont(size: number): void {
    if (this.terminal.options.fontSize !== size) this.terminal.options.fontSize = size;
  }

  private resizeTo(cols: number, rows: number): void {
    const { terminal } = this;
    if (cols !== terminal.cols || rows !== terminal.rows) {
      (terminal as any)._core._renderService.clear();
      terminal.resize(cols, rows);
    }
  }

  // The room for cells in the terminal's box. The scroll bar counts only
  // with the room it really takes: overlay scroll bars take none, where the
  // emulator's own estimate would leave two columns unused.
  private room(): { width: number; height: number } | undefined {
    const { terminal } = this;
    const element = terminal.element;
    if (!element?.isConnected) return undefined;
    const box = getComputedStyle(element.parentElement as HTMLElement);
    const own = getComputedStyle(element);
    const px = (v: string) => parseFloat(v) || 0;
    const viewport = element.querySelector('.xterm-viewport') as HTMLElement;
    const scrollBar = terminal.options.scrollback ? viewport.offsetWidth - viewport.clientWidth : 0;
    return {
      width: px(box.width) - px(own.paddingLeft) - px(own.paddingRight) - scrollBar,
      height: px(box.height) - px(own.paddingTop) - px(own.paddingBottom),
    };
  }

  // The cell of the renderer that draws from the first output on: canvas
  // and WebGL put cells on whole device pixels, the built-in DOM renderer
  // does not.
  private cell(): { width: number; height: number } | undefined {
    const core = (this.terminal as any)._core;
    const char = core?._charSizeService;
    if (!char?.width || !char.height) return undefined;
    const dpr: number = core._coreBrowserService.dpr;
    const { letterSpacing = 0, lineHeight = 1 } = this.terminal.options;
    const onGrid = this.host.onGrid();
    const width = char.width * dpr;
    return {
      width: ((onGrid ? Math.floor(width) : width) + Math.round(letterSpacing)) / dpr,
      height: Math.floor(Math.ceil(char.height * dpr) * lineHeight) / dpr,
    };
  }

  // Fonts, renderers and the strip change the cell size or the room; a fit
  // for them shows no size.
  quietFit(): void {
    this.quiet = windowSize() === this.fittedWindow;
    this.fit();
    this.quiet = false;
  }
}
