// The page's questions and windows. One confirmation serves every question:
// only the button that names the act does it. Escape, a click outside,
// closing the dialog any other way, and Enter on the default button (Cancel,
// which holds the focus) all answer "cancel".

// Closes `dlg` on a click on its backdrop. A click on the dialog's own
// padding also targets the dialog, so the point decides.
export function closeOnOutsideClick(dlg) {
  dlg.addEventListener('click', (e) => {
    if (e.target !== dlg) return;
    const r = dlg.getBoundingClientRect();
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (!inside) dlg.close();
  });
}

function button(label, { id, kind } = {}) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (id) b.id = id;
  if (kind) b.className = kind;
  return b;
}

// Asks in the dialog `dlg` (with #<dlg.id>-title, -text, -risk and -actions
// inside): `actions` is [{value, label, id, kind}], each a button before
// Cancel. Resolves to the value of the button pressed, or 'cancel'.
export function ask(dlg, { title, text, risk = '', actions }) {
  if (dlg.open) return Promise.resolve('cancel');
  const part = (name) => document.getElementById(`${dlg.id}-${name}`);
  part('title').textContent = title;
  part('text').textContent = text;
  part('risk').textContent = risk;
  part('risk').hidden = !risk;
  let chosen = 'cancel';
  const cancel = button('Cancel', { id: `${dlg.id}-cancel` });
  cancel.addEventListener('click', () => dlg.close());
  const buttons = actions.map((a) => {
    const b = button(a.label, a);
    b.addEventListener('click', () => {
      chosen = a.value;
      dlg.close();
    });
    return b;
  });
  part('actions').replaceChildren(...buttons, cancel);
  dlg.returnValue = '';
  dlg.showModal();
  cancel.focus();
  return new Promise((resolve) => dlg.addEventListener('close', () => resolve(chosen), { once: true }));
}
