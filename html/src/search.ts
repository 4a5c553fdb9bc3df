// Search in the scrollback: Ctrl+Shift+F, or a button among the page's
// controls on a touch screen, opens a bar over the terminal's top right
// corner. The bar and the emulator's search add-on are a chunk of their
// own, fetched the first time it opens.
import type { IDisposable, Terminal } from '@xterm/xterm';
import { loadChunk } from './chunks';
import type { SearchBar, searchBar } from './search-bar';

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
    button.textContent = '\u{1F50D}\uFE0E';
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
