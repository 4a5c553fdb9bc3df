// Keys a phone's keyboard lacks, in a strip under the terminal. Ctrl and Alt
// are sticky: they change the next key, from the strip or the keyboard.
import type { IDisposable } from '@xterm/xterm';
import { listen } from './bind';

// label, bytes, and the name a screen reader says where the label is a sign
const KEYS: [string, string, string?][] = [
  ['Esc', '\x1b', 'Escape'],
  ['Tab', '\t'],
  ['Ctrl', ''],
  ['Alt', ''],
  ['\u2190', '\x1b[D', 'Left'],
  ['\u2191', '\x1b[A', 'Up'],
  ['\u2193', '\x1b[B', 'Down'],
  ['\u2192', '\x1b[C', 'Right'],
  ['|', '|', 'Vertical bar'],
  ['~', '~', 'Tilde'],
  ['/', '/', 'Slash'],
];

// Ctrl with a letter or one of @[\]^_ gives the control character; other
// keys pass unchanged.
export function withModifiers(data: string, ctrl: boolean, alt: boolean): string {
  if (ctrl && data.length === 1) {
    const c = data.toUpperCase().charCodeAt(0);
    if (c >= 0x40 && c <= 0x5f) data = String.fromCharCode(c & 0x1f);
    else if (data === '?') data = '\x7f';
  }
  return alt ? `\x1b${data}` : data;
}

// True on screens whose main pointer is a finger.
export function isTouchScreen(): boolean {
  return window.matchMedia?.('(pointer: coarse)').matches ?? false;
}

export class KeyStrip implements IDisposable {
  readonly element = document.createElement('div');
  private ctrl = false;
  private alt = false;
  private buttons: Record<string, HTMLButtonElement> = {};
  private listeners: IDisposable[] = [];

  // send: where a key's bytes go (the same path as typing)
  constructor(private send: (data: string) => void, private refocus: () => void) {
    this.element.className = 'kobu-keys';
    this.element.setAttribute('role', 'toolbar');
    this.element.setAttribute('aria-label', 'Keys');
    for (const [label, data, name] of KEYS) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = label;
      if (name) button.setAttribute('aria-label', name);
      // keep the focus (and the phone's keyboard) on the terminal
      this.listeners.push(listen(button, 'mousedown', (e: Event) => e.preventDefault()));
      this.listeners.push(listen(button, 'click', () => this.press(label, data)));
      this.buttons[label] = button;
      this.element.append(button);
    }
  }

  private press(label: string, data: string): void {
    if (label === 'Ctrl') this.ctrl = !this.ctrl;
    else if (label === 'Alt') this.alt = !this.alt;
    else this.send(this.apply(data));
    this.update();
    this.refocus();
  }

  private update(): void {
    this.buttons.Ctrl.classList.toggle('on', this.ctrl);
    this.buttons.Alt.classList.toggle('on', this.alt);
  }

  // Typing passes through here: a sticky modifier applies once.
  apply(data: string): string {
    if (!this.ctrl && !this.alt) return data;
    const out = withModifiers(data, this.ctrl, this.alt);
    this.ctrl = this.alt = false;
    this.update();
    return out;
  }

  dispose(): void {
    for (const l of this.listeners) l.dispose();
    this.element.remove();
  }
}
