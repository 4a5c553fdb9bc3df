// Short notices centred over the terminal: the new size after a resize,
// "Reconnected", "Connection Closed" and the like.
import type { ITerminalAddon, Terminal } from '@xterm/xterm';
import { bindAll } from './bind';

export class OverlayAddon implements ITerminalAddon {
  private terminal: Terminal | undefined;
  private overlayNode: HTMLElement;
  private overlayTimeout: number | undefined;

  constructor() {
    bindAll(this);
    this.overlayNode = document.createElement('div');
    this.overlayNode.style.cssText =
      'border-radius:15px;font-size:xx-large;opacity:0.75;padding:0.2em 0.5em 0.2em 0.5em;position:absolute;' +
      '-webkit-user-select:none;-moz-user-select:none;user-select:none;' +
      '-webkit-transition:opacity 180ms ease-in;-moz-transition:opacity 180ms ease-in;transition:opacity 180ms ease-in';
    // a click on the notice must not start a selection in the terminal
    this.overlayNode.addEventListener(
      'mousedown',
      (e) => {
        e.preventDefault();
        e.stopPropagation();
      },
      true,
    );
  }

  activate(terminal: Terminal): void {
    this.terminal = terminal;
  }

  dispose(): void {}

  // Shows the text until the timeout (in ms) fades it out, or until the next
  // notice when no timeout is given.
  showOverlay(text: string, timeout?: number): void {
    const element = this.terminal?.element;
    if (!element) return;
    const node = this.overlayNode;
    node.style.color = '#101010';
    node.style.backgroundColor = '#f0f0f0';
    node.textContent = text;
    node.style.opacity = '0.75';
    if (!node.parentNode) element.appendChild(node);

    const box = element.getBoundingClientRect();
    const own = node.getBoundingClientRect();
    node.style.top = `${(box.height - own.height) / 2}px`;
    node.style.left = `${(box.width - own.width) / 2}px`;

    if (this.overlayTimeout !== undefined) window.clearTimeout(this.overlayTimeout);
    this.overlayTimeout = undefined;
    if (!timeout) return;
    this.overlayTimeout = window.setTimeout(() => {
      node.style.opacity = '0';
      this.overlayTimeout = window.setTimeout(() => {
        node.remove();
        this.overlayTimeout = undefined;
        node.style.opacity = '0.75';
      }, 200);
    }, timeout);
  }
}
