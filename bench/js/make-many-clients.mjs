// Writes the "update from many clients" of the apply-many benchmark row: N
// clients (seeded random 32-bit ids, as real peers pick them) each type one
// character into a shared text right after a character typed earlier, and
// every eighth one also deletes a character, so that the update holds N
// clients' structs and a delete set spread over many clients. The update
// is written directly in the v1 format (playing N clients through one yjs
// document costs a state vector of every client per transaction, which is
// quadratic) and checked by applying it with yjs.
//
//   node bench/js/make-many-clients.mjs OUT.bin [--clients N]
import { writeFileSync } from 'node:fs'
import { loadYjs } from './peers.mjs'
import { mulberry32 } from './random-edits.mjs'

class Writer {
  constructor () { this.buf = new Uint8Array(1 << 16); this.n = 0 }
  byte (b) {
    if (this.n === this.buf.length) { const b2 = new Uint8Array(this.buf.length * 2); b2.set(this.buf); this.buf = b2 }
    this.buf[this.n++] = b
  }
  uint (v) {
    while (v > 0x7f) { this.byte(0x80 | (v % 128)); v = Math.floor(v / 128) }
    this.byte(v)
  }
  string (s) { const b = new TextEncoder().encode(s); this.uint(b.length); for (const x of b) this.byte(x) }
  bytes () { return this.buf.slice(0, this.n) }
}

export const makeManyClients = async (clients = 100000) => {
  const rnd = mulberry32(42)
  const int = (k) => Math.floor(rnd() * k)
  const seen = new Set()
  const ids = []
  // The text as a linked list: each client's one item, with the item that
  // followed its left neighbour when it was typed as its right origin.
  const next = new Int32Array(clients).fill(-1)
  const origin = new Int32Array(clients).fill(-1)
  const right = new Int32Array(clients).fill(-1)
  const deleted = new Uint8Array(clients)
  let first = -1
  for (let i = 0; i < clients; i++) {
    let id
    do id = int(0x100000000) >>> 0; while (seen.has(id) || id === 0)
    seen.add(id)
    ids.push(id)
    if (i === 0 || int(16) === 0) { // at the start of the text
      right[i] = first
      next[i] = first
      first = i
    } else {
      const x = int(i)
      origin[i] = x
      right[i] = next[x]
      next[i] = next[x]
      next[x] = i
    }
    if (i % 8 === 7) deleted[int(i + 1)] = 1
  }
  const w = new Writer()
  const order = [...ids.keys()].sort((a, b) => ids[b] - ids[a]) // clients by id, largest first
  w.uint(clients)
  for (const i of order) {
    w.uint(1) // structs
    w.uint(ids[i])
    w.uint(0) // first clock
    const hasO = origin[i] >= 0
    const hasR = right[i] >= 0
    w.byte(4 | (hasO ? 0x80 : 0) | (hasR ? 0x40 : 0))
    if (hasO) { w.uint(ids[origin[i]]); w.uint(0) }
    if (hasR) { w.uint(ids[right[i]]); w.uint(0) }
    if (!hasO && !hasR) { w.uint(1); w.string('text') }
    w.string(String.fromCharCode(97 + (i % 26)))
  }
  const dels = order.filter(i => deleted[i])
  w.uint(dels.length)
  for (const i of dels) { w.uint(ids[i]); w.uint(1); w.uint(0); w.uint(1) }
  const u = w.bytes()
  // The update must be whole: yjs takes every struct (nothing pending).
  const Y = await loadYjs()
  const doc = new Y.Doc()
  Y.applyUpdate(doc, u)
  if (doc.store.pendingStructs || doc.getText('text').length !== clients - dels.length) throw new Error('the update does not apply whole')
  return u
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = process.argv[2]
  if (!out) { console.error('usage: make-many-clients.mjs OUT.bin [--clients N]'); process.exit(2) }
  const i = process.argv.indexOf('--clients')
  const u = await makeManyClients(i > 0 ? Number(process.argv[i + 1]) : undefined)
  writeFileSync(out, u)
  console.log(`${out}: ${u.length} bytes`)
}
