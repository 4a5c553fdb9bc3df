// What the page says about the session besides the terminal: a strip above
// it that stays until the next connection (why the session ended and the
// way on), and a small badge while the session is read-only.

export class StatusBar {
  private banner = document.createElement('div');
  private text = document.createElement('span');
  private button = document.createElement('button');
  private badge = document.createElement('div');
  private action: (() => void) | undefined;

  // parent: the page's column, where the strip goes first; box: the
  // page's controls, which hold the badge; resized: the strip came or
  // went, so the terminal has another height
  constructor(parent: HTMLElement, box: HTMLElement, private resized: () => void) {
    this.banner.className = 'kobu-banner';
    this.banner.setAttribute('role', 'status');
    this.button.type = 'button';
    this.button.addEventListener('click', () => this.action?.());
    this.banner.append(this.text, this.button);
    this.badge.className = 'kobu-badge';
    this.badge.textContent = 'read-only';
    parent.prepend(this.banner);
    box.append(this.badge);
  }

  // Shows text, with a button when there is something to do. quiet: a
  // screen reader is not told again (a countdown told once is enough).
  show(text: string, label?: string, action?: () => void, quiet = false): void {
    this.banner.setAttribute('aria-live', quiet ? 'off' : 'polite');
    this.text.textContent = text;
    this.action = action;
    this.button.textContent = label ?? '';
    this.button.hidden = !label;
    this.toggle(true);
  }

  hide(): void {
    this.action = undefined;
    this.toggle(false);
  }

  private toggle(on: boolean): void {
    if (this.banner.classList.contains('shown') === on) return;
    this.banner.classList.toggle('shown', on);
    this.resized();
  }

  // why: the badge's title, when it is not the server's -W
  readOnly(on: boolean, why = 'Typing does not reach the command: the server was started without -W'): void {
    this.badge.title = why;
    this.badge.classList.toggle('shown', on);
  }
}
