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
