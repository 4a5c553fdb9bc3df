// Short notices centred over the terminal: the new size after a resize,
// "Reconnected", "Copied" and the like.
import type { ITerminalAddon, Terminal } from '@xterm/xterm';
import { bindAll } from './bind';

export class OverlayAddon implements ITerminalAddon {
  private terminal: Terminal | undefined;
  private overlayNode = document.createElement('div');
  private overlayTimeout: number | undefined;

  constructor() {
    bindAll(this);
    this.overlayNode.className = 'kobu-overlay';
    this.overlayNode.setAttribute('role', 'status');
  }

  activate(terminal: Terminal): void {
    this.terminal = terminal;
  }

  dispose(): void {
    this.overlayNode.remove();
  }

  // Shows the text until the timeout (in ms) fades it out, or until the next
  // notice when no timeout is given.
  showOverlay(text: string, timeout?: number): void {
    const element = this.terminal?.element;
    if (!element) return;
    const node = this.overlayNode;
    node.textContent = text;
    node.style.opacity = '';
    if (!node.parentNode) element.appendChild(node);

    window.clearTimeout(this.overlayTimeout);
    this.overlayTimeout = undefined;
    if (!timeout) return;
    this.overlayTimeout = window.setTimeout(() => {
      node.style.opacity = '0';
      this.overlayTimeout = window.setTimeout(() => {
        node.remove();
        this.overlayTimeout = undefined;
      }, 200);
    }, timeout);
  }
}
