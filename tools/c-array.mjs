// What the embedders write into generated C++ source: bytes as an array
// initialiser, and a strong ETag for a form of a page.
import { createHash } from 'node:crypto';

export function cArray(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 20) {
    lines.push('  ' + Array.from(bytes.subarray(i, i + 20), (b) => `0x${b.toString(16).padStart(2, '0')},`).join(''));
  }
  return lines.join('\n');
}

// Each form of a page is a representation of its own, so each gets a tag
// made from its own bytes: a strong tag promises the very bytes a client
// holds. Quoted, ready for the header, as a C string literal.
export function strongTag(bytes) {
  return `"\\"${createHash('sha256').update(bytes).digest('base64url').slice(0, 27)}\\""`;
}
