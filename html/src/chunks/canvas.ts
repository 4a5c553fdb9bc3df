// The canvas renderer, asked for or the fallback when WebGL fails.
export { CanvasAddon } from '@xterm/addon-canvas';
