// The page reaches its server only through addresses derived from its own,
// so it works unchanged behind a proxy that mounts kobu under a base path.

export interface PageLocation {
  protocol: string;
  host: string;
  pathname: string;
  search: string;
}

function basePath(location: PageLocation): string {
  return location.pathname.replace(/\/+$/, '');
}

// The WebSocket address carries the page's query on, so "arg" parameters
// reach the server.
export function wsAddress(location: PageLocation): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${basePath(location)}/ws${location.search}`;
}

export function tokenAddress(location: PageLocation): string {
  return `${location.protocol}//${location.host}${basePath(location)}/token`;
}

// A part of the page that loads after the first prompt, embedded in the
// server like the page itself.
export function chunkAddress(location: PageLocation, name: string): string {
  return `${location.protocol}//${location.host}${basePath(location)}/chunks/${name}.js`;
}

// The notices of kobu and of the code the page carries, as plain text.
export function licensesAddress(location: PageLocation): string {
  return `${location.protocol}//${location.host}${basePath(location)}/licenses.txt`;
}

// A reattach names the instance that holds its session in the query, where
// a load balancer can route on it; the page's own query stays as it is.
export function resumeAddress(wsUrl: string, instance: string): string {
  return `${wsUrl}${wsUrl.includes('?') ? '&' : '?'}instance=${encodeURIComponent(instance)}`;
}
