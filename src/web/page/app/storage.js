// What the page keeps in the browser between loads (options, order, recent
// folders), as JSON in localStorage. The page works without it.

export function store(name, value) {
  try {
    localStorage.setItem(name, JSON.stringify(value));
  } catch (_) {
    // Storage may be full or refused; the page works without it.
  }
}

export function load(name, fallback) {
  try {
    const v = localStorage.getItem(name);
    return v === null ? fallback : JSON.parse(v);
  } catch (_) {
    return fallback;
  }
}
