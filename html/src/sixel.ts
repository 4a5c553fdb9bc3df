// Waiting for the image add-on's sixel decoder, which the image chunk
// passes on with the add-on.
import type { ImageAddon } from '@xterm/addon-image';

// The add-on starts its sixel decoder asynchronously when it is loaded, and
// drops any image that comes before the decoder is up; output that waited
// for the add-on waits for the decoder too, a second at most.
export async function sixelReady(addon: ImageAddon): Promise<void> {
  const handler = (addon as any)._handlers?.get('sixel');
  for (let i = 0; i < 100 && handler && !handler._dec; i++) await new Promise((resolve) => setTimeout(resolve, 10));
}
