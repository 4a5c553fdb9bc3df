// Sessions whose child takes no input, so that the server stops reading
// their client: for tests of what happens to such a session.
import { readFileSync } from 'node:fs';
import { waitFor } from './kobu.mjs';
import { INPUT, startSession } from './ws.mjs';

export const MiB = 1024 * 1024;

// True while pid is a live process (a zombie has ended).
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^[ZX]$/.test(stat[stat.lastIndexOf(')') + 2]);
  } catch {
    return false;
  }
}

// Bytes waiting unread in the server's end of the connection from the
// client's local port: above 0 for good once the server has stopped
// reading that client.
export function serverUnread(k, clientPort) {
  const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 4 && f[1].endsWith(`:${hex(k.port)}`) && f[2].endsWith(`:${hex(clientPort)}`)) {
      return parseInt(f[4].split(':')[1], 16);
    }
  }
  return 0;
}

// A child that takes no input at all: its session stops reading the client
// once about 1 MiB waits for it.
export const STUCK = ['sh', '-c', 'stty raw -echo; echo "ready:$$;"; exec sleep 100000'];

// Starts a session of STUCK, sends 3 MiB and waits until the server no
// longer reads that client; returns the client and its child's pid.
export async function pausedSession(k, wsOptions = {}) {
  const client = await startSession(k, { wsOptions });
  const pid = Number((await client.waitOutput(/ready:\d+;/)).match(/ready:(\d+);/)[1]);
  const data = Buffer.alloc(3 * MiB, 'x');
  for (let i = 0; i < data.length; i += 64 * 1024) client.send(INPUT, data.subarray(i, i + 64 * 1024));
  const port = client.ws._socket.localPort;
  await waitFor(() => serverUnread(k, port) > 0, { what: () => `the server to stop reading client :${port}` });
  return { client, pid };
}

