// Whether a text can be sent as a request header's value as it is: fetch refuses a line break or
// a NUL (and its message would repeat the value), the panel's parsers other control characters,
// and a header holds one byte per character.
export function sendableInHeader(value: string): boolean {
  for (let i = 0; i < value.length; i++) {
    const code = value.charCodeAt(i);
    if ((code < 0x20 && code !== 0x09) || code === 0x7f || code > 0xff) return false;
  }
  return true;
}
