// File transfer: ZMODEM, trzsz and the download of received files.
export { ZmodemAddon } from '../zmodem';
