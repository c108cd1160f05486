// The list of the images whose latest compression failed, each with the
// reason in words and what the service said, and all of it as text to copy.
import { parentDir } from './plan.js';
import { formatCount } from './text.js';

const $ = (id) => document.getElementById(id);

// At most this many failures are listed one by one; the details hold all.
const FAILURES_LISTED = 500;

export function showFailures(list) {
  $('failures-title').textContent = `Failed (${formatCount(list.length)})`;
  const items = list.slice(0, FAILURES_LISTED).map((rec) => {
    const li = document.createElement('li');
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = rec.name;
    const where = document.createElement('div');
    where.className = 'where';
    where.textContent = parentDir(rec.path);
    const why = document.createElement('p');
    why.textContent = rec.error;
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'What the service said';
    const raw = document.createElement('code');
    raw.textContent = rec.errorRaw;
    details.append(summary, raw);
    li.append(name, where, why, details);
    return li;
  });
  if (list.length > FAILURES_LISTED) {
    const li = document.createElement('li');
    li.textContent = `and ${formatCount(list.length - FAILURES_LISTED)} more, all in the details below.`;
    items.push(li);
  }
  $('failures-list').replaceChildren(...items);
  $('failures-raw').value = list.map((rec) => `${rec.path}\t${rec.errorRaw}`).join('\n');
  $('failures-note').textContent = '';
  $('failures').showModal();
  $('failures-close').focus();
}

export async function copyFailures() {
  const text = $('failures-raw').value;
  try {
    await navigator.clipboard.writeText(text);
  } catch (_) {
    // No clipboard for the page (an insecure origin, or refused): the text
    // is selected for Ctrl+C instead.
    $('failures-raw').closest('details').open = true;
    $('failures-raw').select();
    $('failures-note').textContent = 'Selected: press Ctrl+C to copy.';
    return;
  }
  $('failures-note').textContent = 'Copied.';
}
