// The service's failure texts in words: each code and each family of texts
// a run can end in gets its own sentence with what to do next, a few words
// for the tile, and the raw text kept as it came.
import test from 'node:test';
import assert from 'node:assert';
import { explainError } from '../../../src/web/page/app/words.js';

test('each failure the service sends is said in words', () => {
  const cases = [
    ['ALREADY_COMPRESSED', 'already compressed', /Restore it first/],
    ['STOPPED: taken off the queue before its compression started', 'stopped', /Compress compresses it later/],
    ['COMPRESS_LARGER', 'kept original', /not smaller/],
    ['FORMAT_NOT_SUPPORTED', 'not supported', /Not a PNG, JPEG or GIF/],
    ['RENAME_FILENAME_FAILED', 'cannot rename', /folder can be written/],
    ['COMPRESS_FILE_FAILED', 'result unreadable', /check the disk/],
    ['TARGET_SIZE_REQUIRED', 'target too small', /larger target size/],
    ['TARGET_SIZE_BINARY_SEARCH_NOT_FOUND', 'target not reached', /larger target size/],
    ['TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND', 'target not reached', /larger target size/],
    ["can't change quality to target size", 'target not reached', /larger target size/],
    ['TARGET_SIZE_EMPTY_RESULT', 'target not reached', /empty/],
    [
      'LOOK_NOT_REACHED: no quality this picture was tried at looks within 1.40 of the original with fewer bytes than the original has; the original is kept',
      'look not reached',
      /original was kept.*choose a Quality/,
    ],
    ['LOOK_NOT_MEASURED: the original cannot be decoded to measure a look against (jpeg: bad Huffman table)', 'damaged file', /damaged/],
    ['FILE_CHANGED: the file changed while it was read and was left as it is', 'changed meanwhile', /compress it again/],
    ['FILE_GONE: the file was deleted or moved while it was compressed; …', 'file gone', /Add it again/],
    ['HARD_LINKS: the file has 2 hard links; replacing it would split them', 'hard links', /output folder/],
    ['OUTPUT_TAKEN: /o/a.jpg holds the result of /p/a.jpg', 'name taken', /Keep folder structure/],
    ['OUTPUT_TAKEN: /o/a.jpg already exists', 'name taken', /never replaces a file/],
    ['unsupported format for webp compressions', 'not for WebP', /choose Keep/],
    ['image: too many pixels to decode', 'too large', /more pixels/],
    ['cjpeg-mod ran out of its memory limit of 900 MB', 'out of memory', /more memory/],
    ['cjpeg-mod was stopped after 120 s', 'took too long', /too long/],
    ['pngquant was stopped after 30 s of processor time', 'took too long', /too long/],
    ['exec: "cjpeg-mod": executable file not found in $PATH', 'tool missing', /reinstall/],
    ['write /o/a.jpg: No space left on device', 'disk full', /free some space/],
    ['open /o/a.jpg: Read-only file system', 'read-only disk', /read-only/],
    ['open /p/a.jpg: Permission denied', 'no permission', /permissions/],
    ['open /p/a.jpg: No such file or directory', 'file missing', /moved or deleted/],
    ['not a regular file', 'not a file', /not a regular file/],
    ['a symbolic link, which is not followed', 'symbolic link', /points to/],
    ['interrupted', 'interrupted', /compress it again/],
    ['signal: segmentation fault (core dumped)', 'tool crashed', /crashed/],
    ['exit status 25|error: Read error (libpng failed) … 809652f6.png', 'tool failed', /damaged/],
    ['EOF', 'damaged file', /damaged or cut short/],
    ['unexpected EOF', 'damaged file', /damaged/],
    ['invalid chunk start', 'damaged file', /damaged/],
    ['png: invalid picture', 'damaged file', /damaged/],
    ['image: unknown format', 'damaged file', /damaged/],
    ['something new', 'failed', /bug report/],
    ['constructor', 'failed', /bug report/], // a code only in the object's prototype is no code
    ['', 'failed', /bug report/],
  ];
  for (const [raw, short, sentence] of cases) {
    const w = explainError(raw);
    assert.strictEqual(w.short, short, raw);
    assert.match(w.text, sentence, raw);
    assert.strictEqual(w.raw, raw);
    // A tile has room for about 18 characters.
    assert.ok(`failed: ${w.short}`.length <= 26, raw);
  }
});
