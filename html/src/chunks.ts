// The parts of the page that the first prompt does not need: each is an ES
// module of its own that the server holds beside the page, imported once
// when it is first wanted (the renderer and the serializer after the first
// output, the rest when their option or the panel asks for it).
import { chunkAddress } from './address';

// The chunks there are (src/chunks/<name>.ts). Each caller names what it
// takes from the chunk by the type of the module that the chunk passes on,
// never by the chunk's own file: a chunk is a page of its own, on top of
// what it holds, and nothing here imports one.
export type ChunkName = 'webgl' | 'canvas' | 'image' | 'transfer' | 'serialize' | 'settings' | 'share' | 'search' | 'sessions';

const loading = new Map<string, Promise<unknown>>();

export function loadChunk<Module>(name: ChunkName): Promise<Module> {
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
  return chunk as Promise<Module>;
}
