// The renderer in use: WebGL, canvas or the emulator's built-in DOM one.
// The configured renderer waits until the first output has been drawn: the
// DOM renderer is up at once, while a WebGL context takes longer to make
// than the shell takes to print its prompt, and the WebGL and canvas
// renderers are chunks that the page fetches only then.
import type { IDisposable, ITerminalAddon, Terminal } from '@xterm/xterm';
import type { CanvasAddon } from '@xterm/addon-canvas';
import type { WebglAddon } from '@xterm/addon-webgl';
import { bindAll } from './bind';
import { loadChunk } from './chunks';
import type { RendererType } from './options';


// Disposes an add-on that may never have loaded, which may then refuse.
export function drop(addon: IDisposable | undefined): undefined {
  try {
    addon?.dispose();
  } catch {
    // nothing to undo
  }
  return undefined;
}

export interface RendererEvents {
  // the cells changed size: a renderer came in (quietly), or WebGL lost its
  // context and the DOM renderer took over
  placed(): void;
  lost(): void;
}

export class RendererAddon implements ITerminalAddon {
  private terminal!: Terminal;
  private disposables: IDisposable[] = [];
  private canvas: CanvasAddon | undefined;
  private webgl: WebglAddon | undefined;
  private wanted: RendererType | undefined;
  private placed = false;
  // a renderer's chunk is on its way: the cells are still the DOM
  // renderer's, but sizes are taken as the coming renderer's
  private arriving = 0;

  // guess: the renderer asked for before the server's options are in (by
  // the address or the stored settings), or null
  constructor(
    private guess: string | null,
    private events: RendererEvents,
  ) {
    bindAll(this);
  }

  // The first frame drawn after the first output was parsed has the
  // prompt; the renderer comes once that frame is on screen.
  activate(terminal: Terminal): void {
    this.terminal = terminal;
    const parsed = terminal.onWriteParsed(() => {
      parsed.dispose();
      const drawn = terminal.onRender(() => {
        drawn.dispose();
        window.setTimeout(this.place);
      });
      this.disposables.push(drawn);
    });
    this.disposables.push(parsed);
  }

  dispose(): void {
    for (const d of this.disposables) d.dispose();
    this.disposables.length = 0;
    this.webgl = drop(this.webgl);
    this.canvas = drop(this.canvas);
  }

  // Whether cells sit on whole device pixels (canvas and WebGL) in the
  // renderer that draws from the first output on. The DOM renderer draws
  // until the configured one is in, but the size the command starts with is
  // already the configured renderer's, so no resize follows its first output.
  get onGrid(): boolean {
    return this.placed && !this.arriving ? !!(this.webgl || this.canvas) : (this.wanted ?? this.guess) !== 'dom';
  }

  // The renderer in effect, or the one that comes after the first output.
  get current(): RendererType {
    return this.webgl ? 'webgl' : this.canvas ? 'canvas' : this.placed && !this.arriving ? 'dom' : this.wanted ?? 'webgl';
  }

  // The renderer says when it is in (placed), so that the cells are
  // measured afresh.
  private place(): void {
    if (this.placed || !this.wanted) return;
    this.placed = true;
    this.set(this.wanted);
  }

  // Switches renderers; WebGL falls back to canvas, canvas to the built-in
  // DOM renderer. Before the first output is drawn the choice is only kept,
  // and a command that prints nothing gets its renderer after a second.
  // A renderer whose chunk is still on its way when another is chosen is
  // not put in.
  set(value: RendererType): void {
    this.wanted = value;
    if (!this.placed) {
      window.setTimeout(this.place, 1000);
      return;
    }
    if (value === 'canvas') this.enableCanvas();
    else if (value === 'webgl') this.enableWebgl();
    else {
      this.webgl = drop(this.webgl);
      this.canvas = drop(this.canvas);
      console.log('[kobu] dom renderer loaded');
    }
  }

  private enableCanvas(): void {
    if (this.canvas) return;
    this.arriving++;
    loadChunk<{ CanvasAddon: typeof CanvasAddon }>('canvas').finally(() => this.arriving--).then(
      ({ CanvasAddon }) => {
        if (this.canvas || this.wanted === 'dom' || (this.wanted === 'webgl' && this.webgl)) return;
        const addon = (this.canvas = new CanvasAddon());
        this.webgl = drop(this.webgl);
        try {
          this.terminal.loadAddon(addon);
          console.log('[kobu] canvas renderer loaded');
        } catch (e) {
          console.log('[kobu] canvas renderer could not be loaded, falling back to dom renderer', e);
          this.canvas = drop(this.canvas);
        }
        this.events.placed();
      },
      () => console.log('[kobu] canvas renderer could not be fetched, the dom renderer stays'),
    );
  }

  private enableWebgl(): void {
    if (this.webgl) return;
    this.arriving++;
    loadChunk<{ WebglAddon: typeof WebglAddon }>('webgl').finally(() => this.arriving--).then(
      ({ WebglAddon }) => {
        if (this.webgl || this.wanted !== 'webgl') return;
        const addon = (this.webgl = new WebglAddon());
        this.canvas = drop(this.canvas);
        try {
          addon.onContextLoss(() => {
            this.webgl = drop(addon);
            this.events.lost();
          });
          this.terminal.loadAddon(addon);
          console.log('[kobu] WebGL renderer loaded');
        } catch (e) {
          console.log('[kobu] WebGL renderer could not be loaded, falling back to canvas renderer', e);
          this.webgl = drop(this.webgl);
          this.enableCanvas();
          return;
        }
        this.events.placed();
      },
      () => {
        console.log('[kobu] WebGL renderer could not be fetched, trying the canvas renderer');
        if (this.wanted === 'webgl') this.enableCanvas();
      },
    );
  }
}
