// Writes the "one big v1 update" of the apply-big benchmark row: eight yjs
// clients edit a map, an array and texts nested in the map concurrently
// (seeded, no syncing until the end), then one document takes all their
// states and its full state is the update (about 10 MB).
//
//   node bench/js/make-big-update.mjs OUT.bin [--per-client N]
import { writeFileSync } from 'node:fs'
import { loadYjs } from './peers.mjs'
import { mulberry32 } from './random-edits.mjs'

const WORDS = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt '.repeat(6)

export const makeBigUpdate = async (perClient = 32000) => {
  const Y = await loadYjs()
  const docs = []
  for (let c = 1; c <= 8; c++) {
    const doc = new Y.Doc()
    doc.clientID = c
    const map = doc.getMap('map')
    const arr = doc.getArray('array')
    const rnd = mulberry32(c)
    const int = (k) => Math.floor(rnd() * k)
    const words = (n) => { const at = int(40); return WORDS.slice(at, at + n) }
    for (let i = 0; i < perClient; i++) {
      const r = int(10)
      doc.transact(() => {
        if (r <= 1) map.set('k' + int(500), { n: int(1000), s: words(40) })
        else if (r === 2) map.set('t' + int(50), new Y.Text(words(20)))
        else if (r <= 5) arr.insert(int(arr.length + 1), [words(20 + int(300))])
        else if (r === 6) { if (arr.length > 0) arr.delete(int(arr.length), 1) }
        else {
          const key = 't' + int(50)
          let t = map.get(key)
          if (!(t instanceof Y.Text)) { t = new Y.Text(); map.set(key, t) }
          if (t.length > 0 && int(3) === 0) {
            const p = int(t.length)
            t.delete(p, Math.min(1 + int(8), t.length - p))
          } else t.insert(int(t.length + 1), words(1 + int(150)))
        }
      })
    }
    docs.push(doc)
  }
  const all = new Y.Doc()
  for (const d of docs) Y.applyUpdate(all, Y.encodeStateAsUpdate(d))
  return Y.encodeStateAsUpdate(all)
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = process.argv[2]
  if (!out) { console.error('usage: make-big-update.mjs OUT.bin [--per-client N]'); process.exit(2) }
  const i = process.argv.indexOf('--per-client')
  const u = await makeBigUpdate(i > 0 ? Number(process.argv[i + 1]) : undefined)
  writeFileSync(out, u)
  console.log(`${out}: ${u.length} bytes`)
}
