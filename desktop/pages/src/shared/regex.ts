// Text that becomes part of a regular expression (custom words, voice-command phrases, names
// read from other applications) is escaped here, so "C++", "$5" or "a|b" match literally.
// Only the syntax characters are escaped: unicode-mode patterns refuse needless escapes.
export function escapeRegExp(text: string): string {
  return text.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&');
}
