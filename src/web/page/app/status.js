// The page's status line and its boxes of messages (under the add form and
// the options), which every part of the page writes to.
const $ = (id) => document.getElementById(id);

export function setStatus(text, kind = '') {
  const s = $('status');
  s.textContent = text;
  s.dataset.kind = kind;
}

// Replaces what `el` says with `list`: [{text, kind}], kind '', 'ok' or 'error'.
export function showMessages(el, list) {
  el.replaceChildren(
    ...list.map(({ text, kind }) => {
      const p = document.createElement('p');
      p.className = `msg ${kind || ''}`;
      p.textContent = text;
      return p;
    }),
  );
}
