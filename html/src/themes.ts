// The two looks the page offers: the dark one it starts with, and the light
// one the settings panel can switch to.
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
