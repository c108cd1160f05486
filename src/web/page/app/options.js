// The compress options' rules as the page's form applies them: the target
// size read as zem-cli reads it, width and height, and what applies with
// what. Pure functions: no DOM, no network, so they are tested on their own.
import { LookNamed } from './proto.js';
import { KB, MB, formatCount } from './text.js';

const UNITS = { KB, MB };

// A target size as typed: digits with an optional fraction, in the chosen
// unit; the fraction is cut to whole bytes as zem-cli does. Returns
// {bytes} (0 for an empty box) or {error}.
export function parseTargetSize(text, unit) {
  const t = String(text).trim();
  if (t === '') return { bytes: 0 };
  const m = /^(\d*)(?:\.(\d*))?$/.exec(t);
  if (!m || (m[1] === '' && (m[2] === undefined || m[2] === ''))) {
    return { error: 'Target size is a number, such as 200 or 1.5.' };
  }
  const mult = UNITS[unit] || KB;
  const whole = m[1] === '' ? 0 : Number(m[1]);
  const fracDigits = (m[2] || '').slice(0, 12);
  const frac = fracDigits === '' ? 0 : Math.floor((Number(fracDigits) * mult) / 10 ** fracDigits.length);
  const bytes = whole * mult + frac;
  if (!Number.isSafeInteger(bytes)) return { error: 'Target size is too large.' };
  if (bytes === 0) return { error: 'Target size must be more than 0 bytes.' };
  return { bytes };
}

// A width or height as typed: {value} (0 for an empty box) or {error}.
export function parsePixels(text, label) {
  const t = String(text).trim();
  if (t === '') return { value: 0 };
  if (!/^\d+$/.test(t) || Number(t) === 0 || Number(t) > 1 << 20) {
    return { error: `${label} is a number of pixels from 1 to ${formatCount(1 << 20)}.` };
  }
  return { value: Number(t) };
}

export const FORMAT_NAMES = { '': 'Keep', webp_lossy: 'WebP lossy', webp_lossless: 'WebP lossless' };

// The Quality choices by the form's value: the name shown and the look asked
// of the service. Standard is the fixed settings, sent as the contract's
// Compress.
export const LOOKS = {
  '': { name: 'Standard', named: LookNamed.STANDARD },
  high: { name: 'High', named: LookNamed.HIGH },
  balanced: { name: 'Balanced', named: LookNamed.BALANCED },
  small: { name: 'Small', named: LookNamed.SMALL },
};

// The options as the form holds them ({outputDir, format, quality, target,
// unit, width, height}, all text) turned into the request's options and look,
// with the rules the service applies made explicit: a target size keeps the
// input's format, width and height apply only with a target size and only as
// a pair, and a look only without a target size (which decides the quality
// itself) and not to a lossless WebP (which has no quality to search). Returns {options, look (a
// LookNamed), errors, notes: {outputDir, format, look, size}, formatApplies,
// lookApplies, sizeApplies}: errors stop a Compress; notes say what the
// options will do.
export function checkOptions(form) {
  const errors = [];
  const target = parseTargetSize(form.target ?? '', form.unit);
  if (target.error) errors.push(target.error);
  const targetSize = target.bytes || 0;
  let w = 0;
  let h = 0;
  let pixelsRead = true;
  if (targetSize > 0) {
    const width = parsePixels(form.width ?? '', 'Width');
    const height = parsePixels(form.height ?? '', 'Height');
    for (const e of [width.error, height.error]) {
      if (e) errors.push(e);
    }
    pixelsRead = !width.error && !height.error;
    w = width.value || 0;
    h = height.value || 0;
  }
  const format = form.format || '';
  const lookApplies = targetSize === 0 && format !== 'webp_lossless';
  const look = (lookApplies && LOOKS[form.quality ?? '']?.named) || LookNamed.STANDARD;
  const outputDir = String(form.outputDir ?? '').trim();

  const notes = {
    outputDir:
      outputDir === ''
        ? 'Empty: in place. The originals are backed up in the service\'s cache folder, then replaced.'
        : 'Results go to this folder, made if it does not exist. An image that is already in it is replaced in place, its original backed up.',
    format: targetSize > 0 ? 'A target size keeps each image\'s own format, so Format does not apply.' : '',
    look: lookNote(targetSize, format, look),
    size: 'Width and height take effect only with a target size, and only as a pair.',
  };
  if (outputDir !== '' && !outputDir.startsWith('/')) errors.push('Output folder must be a full path, starting with /.');
  if (targetSize > 0 && pixelsRead && (w === 0) !== (h === 0)) errors.push('Width and height go together: give both, or neither.');
  return {
    // What does not apply is not sent: the controls for it are disabled.
    options: {
      outputDir,
      format: targetSize > 0 ? '' : format,
      targetSize,
      targetWidth: w,
      targetHeight: h,
    },
    look,
    errors,
    notes,
    formatApplies: targetSize === 0,
    lookApplies,
    sizeApplies: targetSize > 0,
  };
}

function lookNote(targetSize, format, look) {
  if (targetSize > 0) return 'A target size decides the quality, so Quality does not apply.';
  if (format === 'webp_lossless') return 'A lossless WebP looks exactly like its original, so Quality does not apply.';
  if (look === LookNamed.STANDARD) return 'The standard settings, the same for every picture.';
  if (format === 'webp_lossy') {
    return 'Each JPEG and PNG becomes a WebP of the fewest bytes that look this close to its original; GIFs keep the standard settings.';
  }
  return 'JPEGs and PNGs get the fewest bytes that look this close to their originals; GIFs keep the standard settings.';
}
