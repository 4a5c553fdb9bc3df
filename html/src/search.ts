// Search in the scrollback: Ctrl+Shift+F, or a button among the page's
// controls on a touch screen, opens a bar over the terminal's top right
// corner. The bar and the emulator's search add-on are a chunk of their
// own, fetched the first time it opens.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { loadChunk } from './chunks';
import type { SearchBar, searchBar } from './search-bar';

// A magnifier drawn in the text's colour: no font on the phone need have one.
function magnifier(): SVGSVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('aria-hidden', 'true');
  const circle = document.createElementNS(ns, 'circle');
  Object.entries({ cx: '6.5', cy: '6.5', r: '4.5' }).forEach(([k, v]) => circle.setAttribute(k, v));
  const line = document.createElementNS(ns, 'path');
  line.setAttribute('d', 'M10 10l4.5 4.5');
  for (const e of [circle, line]) {
    e.setAttribute('fill', 'none');
    e.setAttribute('stroke', 'currentColor');
    e.setAttribute('stroke-width', '2');
    svg.append(e);
  }
  return svg;
}

export class Search implements IDisposable {
  private bar: SearchBar | undefined;
  private opening = false;
  private button: HTMLButtonElement | undefined;

  // toolbar: the page's controls, where the bar drops from; touch: the
  // screen is a touch screen, without keys to open it
  constructor(
    private terminal: Terminal,
    private toolbar: HTMLElement,
    touch: boolean,
  ) {
    if (!touch) return;
    const button = (this.button = document.createElement('button'));
    button.type = 'button';
    button.className = 'kobu-search-button';
    button.append(magnifier());
    button.title = 'Search the scrollback (Ctrl+Shift+F)';
    button.setAttribute('aria-label', 'Search the scrollback');
    button.addEventListener('click', () => this.toggle());
    toolbar.append(button);
  }

  dispose(): void {
    this.bar?.dispose();
    this.button?.remove();
  }

  toggle(): void {
    if (this.bar?.shown) {
      this.bar.close();
      return;
    }
    if (this.bar) {
      this.bar.show();
      return;
    }
    if (this.opening) return;
    this.opening = true;
    loadChunk<{ searchBar: typeof searchBar }>('search').then(
      ({ searchBar }) => {
        this.opening = false;
        this.bar ??= searchBar(this.terminal, this.toolbar, () => this.terminal.focus());
        this.bar.show();
      },
      () => {
        this.opening = false;
      },
    );
  }
}
