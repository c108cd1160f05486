// The page's connection to the service: the heartbeat that says it is
// there, the progress stream of the compressions (which one window of the
// page holds at a time), the wait while the service is gone, and the page
// brought in step with it again once it is back, from a restart too.
import * as api from './api.js';
import { RpcError, UNAVAILABLE } from './grpcweb.js';
import { setStatus } from './status.js';
import { plural } from './text.js';

const $ = (id) => document.getElementById(id);
export const NOT_REACHABLE = 'Service not reachable, retrying…';
// Paths per Include when the page includes its library again.
const REINCLUDE_CHUNK = 2000;
// Without a tick for this long the service counts as gone.
const TICK_SILENCE_MS = 8000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function unavailable(e) {
  return e instanceof RpcError && e.code === UNAVAILABLE;
}

// Messages that said the service was gone are wrong once it is back.
function dropStale() {
  for (const box of [$('add-status'), $('option-errors')]) {
    for (const m of [...box.children]) if (m.textContent === NOT_REACHABLE) m.remove();
  }
}

export class Connection {
  // opts: {lib, onEvent(ev) per compression event, idsDropped() once the
  //        records' ids are dropped, settle() once a listing is merged,
  //        refresh()}
  constructor(opts) {
    this.opts = opts;
    this.lib = opts.lib;
    this.up = false;
    this.syncing = false;
    // While the page waits for the service to answer again: one wait at a time.
    this.retrying = false;
    this.lastTick = 0;
    this.tick = null; // AbortController of the heartbeat
    this.progress = null; // {abort, ended} of the progress subscription
    this.tabId = Math.random().toString(36).slice(2);
    this.channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('zem') : null;
    if (this.channel) {
      this.channel.onmessage = (e) => {
        if (e.data && e.data.type === 'progress' && e.data.tab !== this.tabId && this.progress) {
          $('take-over').hidden = false;
          setStatus('Another window of this page took the progress stream; this one no longer sees compressions.', 'warn');
        }
      };
    }
  }

  // Connects for the first time, and watches the heartbeat from then on.
  start() {
    setInterval(() => {
      if (this.up && Date.now() - this.lastTick > TICK_SILENCE_MS) this.lost();
    }, 1000);
    return this.sync();
  }

  // False (and said so) while the service is gone.
  requireService() {
    if (this.up) return true;
    setStatus(NOT_REACHABLE, 'error');
    return false;
  }

  lost() {
    if (this.syncing) return;
    if (!this.up && this.retrying) return;
    this.up = false;
    this.retrying = true;
    if (this.tick) this.tick.abort();
    this.tick = null;
    if (this.progress) this.progress.abort.abort();
    this.progress = null;
    setStatus(NOT_REACHABLE, 'error');
    document.body.dataset.service = 'down';
    this.retry();
  }

  async retry() {
    for (;;) {
      await sleep(1000);
      try {
        const r = await fetch('/info', { cache: 'no-store' });
        if (r.ok) break;
      } catch (_) {
        // Still gone.
      }
    }
    this.retrying = false;
    await this.sync();
  }

  startTick() {
    const abort = new AbortController();
    this.tick = abort;
    this.lastTick = Date.now();
    api
      .subscribeTick(() => (this.lastTick = Date.now()), abort.signal)
      .then(
        () => {},
        () => {},
      )
      .finally(() => {
        if (this.tick === abort && !abort.signal.aborted) this.lost();
      });
  }

  // Subscribes to the compression events; resolves once the service holds the
  // subscription. The newest subscriber takes the stream, so this runs again
  // before every Compress.
  async subscribe() {
    if (this.progress) this.progress.abort.abort();
    const abort = new AbortController();
    const sub = api.subscribeProgress(this.opts.onEvent, abort.signal);
    const mine = { abort, ended: sub.ended };
    this.progress = mine;
    sub.ended
      .catch(() => {})
      .finally(() => {
        if (this.progress === mine) this.progress = null;
      });
    if (!(await sub.opened)) throw new RpcError(UNAVAILABLE, 'the progress stream did not open');
    $('take-over').hidden = true;
    if (this.channel) this.channel.postMessage({ type: 'progress', tab: this.tabId });
  }

  async fetchListing() {
    const all = [];
    await api.list((batch) => {
      for (const r of batch) all.push(r);
    });
    return all;
  }

  // The records as the service holds them now; those whose events came in
  // while it was read keep what the events said.
  async refreshListing() {
    const since = this.lib.stamp;
    const all = await this.fetchListing();
    this.lib.mergeListing(all, true, since);
    this.opts.settle();
    this.opts.refresh();
  }

  // Brings the page in step with the service: at start, and after the
  // service was gone. Every id the page held is dropped first and its paths are
  // included again, since a restarted service gives out ids from 1 anew.
  async sync() {
    const lib = this.lib;
    this.syncing = true;
    try {
      const held = [...lib.all()];
      const oldIds = new Map(held.map((r) => [r.path, r.id]));
      if (held.length) {
        lib.dropIds();
        this.opts.idsDropped();
        this.opts.refresh();
      }
      this.startTick();
      await this.subscribe();
      const paths = held.map((r) => r.path);
      for (let i = 0; i < paths.length; i += REINCLUDE_CHUNK) await api.include(paths.slice(i, i + REINCLUDE_CHUNK));
      const listing = await this.fetchListing();
      const { dropped } = lib.mergeListing(listing, true);
      this.opts.settle();
      this.up = true;
      document.body.dataset.service = 'up';
      dropStale();
      const restarted = held.some((r) => oldIds.get(r.path) !== null && lib.byPath.get(r.path)?.id !== oldIds.get(r.path));
      if (held.length === 0) {
        setStatus(lib.size ? `The service holds ${plural(lib.size, 'image')}.` : 'Ready.');
      } else if (restarted) {
        let text = `The service restarted; the page included its ${plural(lib.size, 'image')} again.`;
        const results = [...lib.all()].filter((r) => r.compressed).length;
        if (results) text += ` ${plural(results, 'compressed result')} known again; Restore works for them as before.`;
        if (dropped) text += ` ${plural(dropped, 'image')} no longer found.`;
        setStatus(text, 'warn');
      } else {
        setStatus('Reconnected.');
      }
      this.opts.refresh();
    } catch (e) {
      this.syncing = false;
      if (unavailable(e)) {
        this.lost();
        return;
      }
      setStatus(`Error: ${e.message}`, 'error');
      return;
    }
    this.syncing = false;
  }
}
