// What a tile shows beyond the listing (pixels, EXIF orientation, the
// result's pixels), asked of the service for the tiles that come into view,
// in batches. The listing stays a walk: 120,000 images cost only what is
// looked at. A record's details belong to its id and its result, and are
// asked again when either changes.
import { RpcError, UNAVAILABLE } from './grpcweb.js';

// Ids per Describe call: a screen of tiles, and then some.
const BATCH = 200;

// What the details of a record were read for.
function basis(rec) {
  return `${rec.id}/${rec.compressed ? rec.compressedSize : 0}/${rec.results || 0}`;
}

export class Details {
  // describe(ids) -> [{id, found, width, ...}] in order; onDetails(recs)
  // with the records whose details came in.
  constructor(describe, onDetails) {
    this.describe = describe;
    this.onDetails = onDetails;
    this.waiting = new Map(); // key -> record, to be asked
    this.asking = new Set(); // keys asked and not answered
    this.running = false;
    // The service does not answer Describe (an older one): tiles go without.
    this.off = false;
  }

  // Whether `rec` has the details of what it is now.
  current(rec) {
    return rec.details !== undefined && rec.details !== null && rec.details.basis === basis(rec);
  }

  // Whether the page still waits for details it will get.
  pending(rec) {
    return !this.off && rec.id !== null && !this.current(rec);
  }

  // Asks for the records that lack current details.
  want(recs) {
    if (this.off) return;
    for (const rec of recs) {
      if (rec.id === null || this.current(rec) || this.asking.has(rec.key)) continue;
      this.waiting.set(rec.key, rec);
    }
    if (!this.running && this.waiting.size) this.pump();
  }

  async pump() {
    this.running = true;
    try {
      while (this.waiting.size && !this.off) {
        const batch = [];
        for (const [key, rec] of this.waiting) {
          this.waiting.delete(key);
          if (rec.id === null || this.current(rec)) continue;
          batch.push({ rec, basis: basis(rec), id: rec.id });
          if (batch.length === BATCH) break;
        }
        if (batch.length === 0) continue;
        for (const b of batch) this.asking.add(b.rec.key);
        let answer;
        try {
          answer = await this.describe(batch.map((b) => b.id));
        } catch (e) {
          // Gone: the tiles ask again when they are filled after the
          // reconnection. Any other refusal is for good.
          if (!(e instanceof RpcError && e.code === UNAVAILABLE)) this.off = true;
          this.waiting.clear();
          this.onDetails(batch.map((b) => b.rec));
          return;
        } finally {
          for (const b of batch) this.asking.delete(b.rec.key);
        }
        const byId = new Map(answer.map((d) => [d.id, d]));
        const changed = [];
        for (const b of batch) {
          const d = byId.get(b.id);
          // An answer for what the record no longer is would be wrong.
          if (!d || basis(b.rec) !== b.basis) continue;
          b.rec.details = {
            basis: b.basis,
            found: d.found,
            width: d.width,
            height: d.height,
            orientation: d.orientation >= 1 && d.orientation <= 8 ? d.orientation : 1,
            resultWidth: d.resultWidth,
            resultHeight: d.resultHeight,
          };
          changed.push(b.rec);
        }
        if (changed.length) this.onDetails(changed);
      }
    } finally {
      this.running = false;
    }
  }
}
