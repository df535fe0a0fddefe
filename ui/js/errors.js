// The installer's error texts as the user reads them. The back end reports
// failures in fixed English texts, some with details appended ("Not enough
// free space in "/x": 5 bytes needed, 1 bytes free"); each known text is
// mapped to a key of the translation tables, whose entry says the same in
// plain words. An unknown text keeps being its own key, so t() shows it as it
// is. The raw text stays in the installer's log. Pure.

// [key, pattern] in order; the key is also the English wording's key in the
// tables (locales/*.json).
export const ERROR_KEYS = Object.freeze([
  ['Failed to parse yml', /^(Failed to parse yml|no feed\b)/i],
  // A refused feed: its signature, a release older than the build accepts, or
  // an expired feed (the feed may have been replaced or replayed).
  ['Signature error', /^The feed('s (signature|release|expiry)\b| expired on\b)/i],
  // Before the download texts: "Download failed: codecs: write error: No
  // space left on device: ..." is a full disk, and a folder that cannot be
  // written is no matter of the connection either.
  ['Not enough free space', /^Not enough free space\b|\bNo space left on device\b|\bDisk quota exceeded\b/i],
  ['Disk error', /\b(Permission denied|Read-only file system|Operation not permitted|Input\/output error|write error|cannot (create|write|remove|rename))\b/i],
  ['Another installation is running', /\b(already running|another installation)\b/i],
  ['Archive error', /^(exec 7z error|failed to create `7z`|Failed to extract|The archive |Unknown file format)/i],
  ['Download failed', /^(Download failed|download error)(:|$)|^Failed to download\b|\bmd5 not match\b/i],
  ['Failed to run installer', /^Failed to run installer\b/i],
]);

// The translation key for an error text: a known key, else the text itself.
export function errorKey(message) {
  const text = message == null ? '' : String(message);
  for (const [key, pattern] of ERROR_KEYS) if (pattern.test(text)) return key;
  return text;
}
