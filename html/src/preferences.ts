// The page's options and where each comes from, weakest first: the page's
// defaults, the user's stored settings, the server's (-t, which also locks
// those settings in the panel), then the link's query. It owns the stored
// settings and the settings panel, and hands what is to be applied to the
// page.
import type { ITheme } from '@xterm/xterm';
import type { ClientOptions } from './options';
import { parseQueryOptions, type Options } from './query';
import { loadSettings, saveSettings, SETTING_KEYS, SettingsPanel, type Settings } from './settings';
import { THEMES } from './themes';

export interface PreferencesHost {
  // the values in effect, as the panel shows them
  current(): Settings;
  // options to apply now: a choice in the panel
  apply(prefs: Options): void;
  // the panel closed: the keyboard goes back to the terminal
  closed(): void;
}

export class Preferences {
  // the panel's choices, and the ones the server fixed with -t (shown,
  // but not to be changed)
  private settings = loadSettings();
  readonly locked = new Set<string>();
  private panel: SettingsPanel | undefined;

  // theme: the emulator's first theme, into which a stored dark one merges
  constructor(
    private clientOptions: ClientOptions,
    private theme: ITheme | undefined,
  ) {}

  // The stored settings as options (a theme is kept by its name); only the
  // panel's own keys, whatever else storage holds.
  stored(settings: Settings = this.settings): Options {
    const prefs: Options = {};
    for (const key of SETTING_KEYS) if (key in settings) prefs[key] = settings[key];
    // (themes merge into the one in use: the dark one drops the others'
    // selection colour)
    if ('theme' in prefs) {
      const name = String(prefs.theme);
      prefs.theme = Object.prototype.hasOwnProperty.call(THEMES, name) ? THEMES[name] : { ...this.theme, selectionBackground: undefined };
    }
    return prefs;
  }

  // The options in effect once the server's are in (SET_PREFERENCES): the
  // server's win over the stored settings and lock them, and the link's
  // query wins over all. emulator: the emulator's options in effect, which
  // give the type of a value in the query.
  merge(server: Options, query: string, emulator: Options): Options {
    this.locked.clear();
    for (const key of SETTING_KEYS) if (key in server) this.locked.add(key);
    return {
      ...this.clientOptions,
      ...this.stored(),
      ...server,
      ...parseQueryOptions(query, this.clientOptions as unknown as Options, emulator),
    };
  }

  // The gear and its panel, in the terminal's box.
  openPanel(box: HTMLElement, host: PreferencesHost): void {
    this.panel = new SettingsPanel(box, {
      current: host.current,
      locked: this.locked,
      // a choice in the panel: kept, and applied at once
      change: (key, value) => {
        this.settings[key] = value;
        saveSettings(this.settings);
        host.apply(this.stored({ [key]: value }));
      },
      closed: host.closed,
    });
  }

  togglePanel(): void {
    this.panel?.toggle();
  }
}
