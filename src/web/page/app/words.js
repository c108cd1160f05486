// What a failed compression means to the person who asked for it. The
// service sends its raw error text (a code such as "COMPRESS_LARGER", a
// reason it already words, a tool's exit status and standard error, or a
// system error); the page says it as a sentence with what to do next, keeps
// the raw text for a bug report, and gives a few words for a tile.
// Pure functions: no DOM.

// [test, short, sentence]: the first rule whose test matches the raw text
// wins. A test is the exact code, or a pattern for texts that carry names,
// numbers or a tool's output.
const RULES = [
  [/^STOPPED\b/, 'stopped', 'Stopped before its compression started: it stays as it was, and Compress compresses it later.'],
  ['ALREADY_COMPRESSED', 'already compressed', 'Already compressed: Restore it first to compress it again with other options, or use Compress again.'],
  ['COMPRESS_LARGER', 'kept original', 'Kept the original: the compressed picture was not smaller, so no result was kept. Another format or a target size may still make it smaller.'],
  ['FORMAT_NOT_SUPPORTED', 'not supported', 'Not a PNG, JPEG or GIF picture by its content, or the format asked for does not apply to it: check that it opens in an image viewer, or choose Keep as the format.'],
  ['RENAME_FILENAME_FAILED', 'cannot rename', 'The file could not be given its temporary name for the compression: check that its folder can be written to, then compress it again.'],
  ['COMPRESS_FILE_FAILED', 'result unreadable', 'The result was made, but its size could not be read afterwards: check the disk, then compress it again.'],
  ['TARGET_SIZE_REQUIRED', 'target too small', 'The target size is too small to compress to: give a larger target size.'],
  [/^(TARGET_SIZE_(BINARY|PREDICT)_SEARCH_NOT_FOUND|can't change quality to target size)$/, 'target not reached', 'No quality setting reaches the target size: give a larger target size, or a smaller width and height.'],
  ['TARGET_SIZE_EMPTY_RESULT', 'target not reached', 'The encoder made an empty picture for this target size: give a larger target size.'],
  [/^LOOK_NOT_REACHED\b/, 'look not reached', 'No quality it was tried at gave this picture the chosen look with fewer bytes than it has, so its original was kept as it is: choose a Quality that allows more difference (Small allows the most), or Standard.'],
  [/^LOOK_NOT_MEASURED\b/, 'damaged file', 'The picture could not be decoded to measure its look against, which is often a sign of a damaged file: check that it opens in an image viewer.'],
  [/^FILE_CHANGED\b/, 'changed meanwhile', 'The file changed while it was being compressed, so it was left as it is: compress it again once nothing else is writing it.'],
  [/^FILE_GONE\b/, 'file gone', 'The file was deleted or moved while it was being compressed; its original and the result are kept with the backups. Add it again from where it is now.'],
  [/^HARD_LINKS\b/, 'hard links', 'The file has other names (hard links), and replacing it would split them: compress it into an output folder instead.'],
  [/^OUTPUT_TAKEN: .* holds the result of /, 'name taken', 'Another image\'s result already has this name in the output folder, and a result never replaces another: turn on Keep folder structure, or choose another output folder.'],
  [/^OUTPUT_TAKEN\b/, 'name taken', 'The output folder already holds a file with this name, and a result never replaces a file: move that file away, or choose another output folder.'],
  ['unsupported format for webp compressions', 'not for WebP', 'This picture cannot be converted to WebP: choose Keep as the format.'],
  ['image: too many pixels to decode', 'too large', 'The picture has more pixels than the service decodes safely, so it was not compressed.'],
  [/ran out of its memory limit|out of memory/, 'out of memory', 'The compression needed more memory than it may use: compress this picture on its own, or with a smaller width and height.'],
  [/ was stopped after \d+ s/, 'took too long', 'The compression took too long and was stopped: try again with a larger target size, or compress this picture on its own.'],
  [/^exec: .*not found/, 'tool missing', 'A compression tool is missing from the service\'s tool folder: reinstall zem, or start it with the right -binDir.'],
  [/No space left on device|Disk quota exceeded/, 'disk full', 'The disk is full: free some space, then compress it again.'],
  [/Read-only file system/, 'read-only disk', 'The disk is read-only: choose an output folder on a disk that can be written to.'],
  [/Permission denied|Operation not permitted/, 'no permission', 'The service may not read or write this file or its folder: check their permissions, or choose another output folder.'],
  [/No such file or directory|^nothing is at the name$/, 'file missing', 'The file is not there any more: it was moved or deleted. Add it again from where it is now.'],
  ['not a regular file', 'not a file', 'This is not a regular file (a device or a pipe, for example), so it is not compressed.'],
  ['a symbolic link, which is not followed', 'symbolic link', 'This is a symbolic link, which is not followed: add the file it points to instead.'],
  [/^(interrupted|cancelled)$/, 'interrupted', 'The compression was interrupted (the service was stopping): compress it again.'],
  [/^signal: /, 'tool crashed', 'The compression tool crashed on this picture, which is often a sign of a damaged file: check that it opens in an image viewer.'],
  [/^exit status \d+/, 'tool failed', 'The compression tool refused this picture, which is often a sign of a damaged file: check that it opens in an image viewer. The details say what the tool said.'],
  [/^(EOF|unexpected EOF|no start of image|invalid chunk start|LEN ERROR|image: unknown format)$|^(png|jpeg|gif|tiff|exif): |^not tiffBuf$|^tiff length/, 'damaged file', 'The picture is damaged or cut short, so it cannot be read: check that it opens in an image viewer.'],
];

const FALLBACK_SHORT = 'failed';
const FALLBACK = 'The compression failed for a reason the page has no words for: the details below say what the service reported; copy them for a bug report.';

// {short, text, raw} for a raw error text: `short` for a tile, `text` a
// sentence with what to do next, `raw` the service's text as it came.
export function explainError(raw) {
  const s = String(raw ?? '');
  for (const [t, short, text] of RULES) {
    if (typeof t === 'string' ? s === t : t.test(s)) return { short, text, raw: s };
  }
  return { short: FALLBACK_SHORT, text: FALLBACK, raw: s };
}

// The codes the page counts on their own, apart from failures.
export const ALREADY_COMPRESSED = 'ALREADY_COMPRESSED';
export const COMPRESS_LARGER = 'COMPRESS_LARGER';
export const STOPPED = 'STOPPED';
