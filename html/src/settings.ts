// The settings panel: the options the option table gives a field (font
// size, theme, renderer, cursor and the key strip).
// Choices are kept in the browser (localStorage) and applied at once; what
// the server sets with -t is shown but cannot be changed here.
import { bindAll, listen, type Disposable } from './bind';
import { loadChunk } from './chunks';
import { PANEL_FIELDS } from './options';
import type { Settings, SettingsHost, settingsForm } from './settings-form';

export type { Settings };

const STORE = 'kobu-settings';

export const SETTING_KEYS = PANEL_FIELDS.map((f) => f[0]);

export function loadSettings(): Settings {
  try {
    const settings = JSON.parse(localStorage.getItem(STORE) || '{}');
    return settings instanceof Object ? settings : {};
  } catch {
    return {};
  }
}

export function saveSettings(settings: Settings): void {
  try {
    localStorage.setItem(STORE, JSON.stringify(settings));
  } catch {
    // storage refused (private mode, full): the choice holds until reload
  }
}

// A gear in the terminal's corner opens a small form over the terminal;
// Escape, the gear or a click elsewhere closes it.
export class SettingsPanel {
  private form: HTMLFormElement | undefined;
  private opening: object | undefined;
  private outside: Disposable | undefined;
  private button = document.createElement('button');

  constructor(box: HTMLElement, private host: SettingsHost) {
    bindAll(this);
    const { button } = this;
    button.type = 'button';
    button.className = 'kobu-gear';
    button.textContent = '\u2699';
    button.title = 'Settings (Ctrl+Shift+S)';
    button.setAttribute('aria-label', 'Settings');
    button.setAttribute('aria-expanded', 'false');
    // keep the terminal's focus until the panel takes it
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => this.toggle());
    box.append(button);
  }

  toggle(): void {
    if (this.form) this.close();
    else if (this.opening) this.opening = undefined;
    else this.open();
  }

  // The form is built by a chunk of its own, fetched the first time the
  // panel opens; a second toggle while it comes cancels the opening.
  private open(): void {
    const opening = (this.opening = {});
    loadChunk<{ settingsForm: typeof settingsForm }>('settings').then(
      ({ settingsForm }) => {
        if (this.opening !== opening) return;
        this.opening = undefined;
        const form = (this.form = settingsForm(PANEL_FIELDS, this.host, this.close));
        this.button.after(form);
        this.button.setAttribute('aria-expanded', 'true');
        this.outside = listen(document, 'mousedown', (e: Event) => {
          if (!form.contains(e.target as Node) && e.target !== this.button) this.close();
        });
        (form.querySelector(':enabled') as HTMLElement | null)?.focus();
      },
      () => {
        this.opening = undefined;
      },
    );
  }

  private close(): void {
    this.form?.remove();
    this.form = undefined;
    this.outside?.dispose();
    this.button.setAttribute('aria-expanded', 'false');
    this.host.closed();
  }
}
