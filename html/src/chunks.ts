// The parts of the page that the first prompt does not need: each is an ES
// module of its own that the server holds beside the page, imported once
// when it is first wanted (the renderer and the serializer after the first
// output, the rest when their option or the panel asks for it).
import { chunkAddress } from './address';

export interface Chunks {
  webgl: typeof import('./chunks/webgl');
  canvas: typeof import('./chunks/canvas');
  image: typeof import('./chunks/image');
  transfer: typeof import('./chunks/transfer');
  serialize: typeof import('./chunks/serialize');
  settings: typeof import('./chunks/settings');
  share: typeof import('./chunks/share');
}

const loading = new Map<string, Promise<unknown>>();

export function loadChunk<K extends keyof Chunks>(name: K): Promise<Chunks[K]> {
  let chunk = loading.get(name);
  if (!chunk) {
    const url = chunkAddress(window.location, name);
    chunk = import(url);
    // a load that failed (the network, a server being replaced) may be
    // asked for again later
    chunk.catch((e) => {
      console.error(`[kobu] could not load ${url}: `, e);
      loading.delete(name);
    });
    loading.set(name, chunk);
  }
  return chunk as Promise<Chunks[K]>;
}
