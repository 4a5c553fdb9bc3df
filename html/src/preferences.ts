// The client options the page knows, as a table of key -> apply; every
// other key is an emulator option. Applied on each SET_PREFERENCES, in the
// order of the merged options.
import type { Xterm, RendererType } from './xterm';

type Apply = (page: Xterm, value: unknown) => void;

const log = (text: string) => console.log(`[kobu] ${text}`);

export const PREFERENCES: Record<string, Apply> = {
  rendererType: (page, value) => page.setRendererType(value as RendererType),
  disableLeaveAlert: (page, value) => {
    if (!value) return;
    page.leaveAlert = false;
    log('Leave site alert disabled');
  },
  disableResizeOverlay: (page, value) => {
    if (!value) return;
    log('Resize overlay disabled');
    page.resizeOverlay = false;
  },
  disableReconnect: (page, value) => {
    if (!value) return;
    log('Reconnect disabled');
    page.reconnect = false;
  },
  // their effect is the transfer add-on, made before the table runs
  enableZmodem: (_page, value) => value && log('Zmodem enabled'),
  enableTrzsz: (_page, value) => value && log('trzsz enabled'),
  trzszDragInitTimeout: (_page, value) => log(`trzsz drag init timeout: ${value}`),
  isWindows: (_page, value) => value && log('is windows'),
  enableSixel: (page, value) => {
    if (!value) return;
    page.enableImages();
    log('Sixel enabled');
  },
  titleFixed: (page, value) => {
    if (!value) return;
    log(`setting fixed title: ${value}`);
    page.titleFixed = String(value);
    document.title = page.titleFixed;
  },
  unicodeVersion: (page, value) => {
    const six = value === 6 || value === '6';
    log(`setting Unicode version: ${six ? 6 : 11}`);
    if (!six) page.useUnicode11();
  },
  keyStrip: (page, value) => page.showKeyStrip(value === true || value === 'true' || value === 1 || value === '1'),
  ctrlVPaste: (page, value) => {
    page.ctrlVPaste = value === true || value === 'true' || value === 1 || value === '1';
  },
  // the server's word on typing; never from a link
  writable: (page, value) => page.setWritable(value !== false),
};
