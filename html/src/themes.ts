// The looks the page offers: the dark one it starts with, and the others
// the settings panel can switch to, each complete, so that one replaces
// the other whole.
import type { ITheme } from '@xterm/xterm';

export const DARK: ITheme = {
  foreground: '#d2d2d2',
  background: '#2b2b2b',
  cursor: '#adadad',
  black: '#000000',
  red: '#d81e00',
  green: '#5ea702',
  yellow: '#cfae00',
  blue: '#427ab3',
  magenta: '#89658e',
  cyan: '#00a7aa',
  white: '#dbded8',
  brightBlack: '#686a66',
  brightRed: '#f54235',
  brightGreen: '#99e343',
  brightYellow: '#fdeb61',
  brightBlue: '#84b0d8',
  brightMagenta: '#bc94b7',
  brightCyan: '#37e6e8',
  brightWhite: '#f1f1f0',
};

export const LIGHT: ITheme = {
  foreground: '#2b2b2b',
  background: '#f7f7f5',
  cursor: '#4a4a4a',
  selectionBackground: '#0000002e',
  black: '#000000',
  red: '#c4271d',
  green: '#3c7a00',
  yellow: '#8a6d00',
  blue: '#2f63a0',
  magenta: '#8b4f93',
  cyan: '#00797c',
  white: '#9a9c96',
  brightBlack: '#5a5c58',
  brightRed: '#e0301f',
  brightGreen: '#4d9a05',
  brightYellow: '#a88500',
  brightBlue: '#3c7bc4',
  brightMagenta: '#a25dab',
  brightCyan: '#00959a',
  brightWhite: '#6b6d68',
};

// White on black with the brightest colours, for low vision and glare.
export const HIGH_CONTRAST: ITheme = {
  foreground: '#ffffff',
  background: '#000000',
  cursor: '#ffff00',
  selectionBackground: '#ffff0080',
  black: '#000000',
  red: '#ff5555',
  green: '#00ff00',
  yellow: '#ffff00',
  blue: '#6699ff',
  magenta: '#ff66ff',
  cyan: '#00ffff',
  white: '#ffffff',
  brightBlack: '#aaaaaa',
  brightRed: '#ff8080',
  brightGreen: '#80ff80',
  brightYellow: '#ffff80',
  brightBlue: '#99bbff',
  brightMagenta: '#ff99ff',
  brightCyan: '#80ffff',
  brightWhite: '#ffffff',
};

// The solarized palette: the same accents on a dark or a light base.
const SOLARIZED_ACCENTS: ITheme = {
  black: '#073642',
  red: '#dc322f',
  green: '#859900',
  yellow: '#b58900',
  blue: '#268bd2',
  magenta: '#d33682',
  cyan: '#2aa198',
  white: '#eee8d5',
  brightBlack: '#002b36',
  brightRed: '#cb4b16',
  brightGreen: '#586e75',
  brightYellow: '#657b83',
  brightBlue: '#839496',
  brightMagenta: '#6c71c4',
  brightCyan: '#93a1a1',
  brightWhite: '#fdf6e3',
};

export const SOLARIZED_DARK: ITheme = {
  ...SOLARIZED_ACCENTS,
  foreground: '#839496',
  background: '#002b36',
  cursor: '#93a1a1',
  selectionBackground: '#586e7580',
};

export const SOLARIZED_LIGHT: ITheme = {
  ...SOLARIZED_ACCENTS,
  foreground: '#657b83',
  background: '#fdf6e3',
  cursor: '#586e75',
  selectionBackground: '#93a1a160',
};

// Every look but the dark one by the name the settings keep; the dark one
// is the emulator's first theme, which the server's may have changed.
export const THEMES: Record<string, ITheme> = {
  light: LIGHT,
  'high-contrast': HIGH_CONTRAST,
  'solarized-dark': SOLARIZED_DARK,
  'solarized-light': SOLARIZED_LIGHT,
};

// The name of the look a theme is, told by its background; any other is dark.
export function themeName(theme: ITheme | undefined): string {
  for (const [name, look] of Object.entries(THEMES)) if (theme?.background === look.background) return name;
  return 'dark';
}
