// Writes the seed corpus of the update fuzz target (fuzz/ycrdt/) with the
// real yjs, and prints the base document the target applies them to:
//   node tests/js/ycrdt/fixtures-fuzz-corpus.mjs fuzz/ycrdt/corpus/fuzz-ycrdt-update
// The base state (client ids 1 and 2) has formatted text, a map with nested
// types, an array, XML and deletions; the seeds are later updates of the
// same peers (so they attach to the base's items), some out of order so that
// they wait as pending structs, plus updates made from scratch.
import * as Y from 'yjs'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const out = process.argv[2]
if (!out) throw new Error('usage: fixtures-fuzz-corpus.mjs OUT_DIR')
mkdirSync(out, { recursive: true })

const hex = (u) => Buffer.from(u).toString('hex')
const doc = (client) => { const d = new Y.Doc(); d.clientID = client; return d }

const a = doc(1)
const b = doc(2)
const sync = () => {
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b))
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
}
{
  const t = a.getText('text')
  t.insert(0, 'hello world 😀 ü')
  t.format(0, 5, { bold: true })
  t.delete(6, 2)
  const m = a.getMap('map')
  m.set('n', 1); m.set('s', 'x'); m.set('o', { k: [1, 2.5, null] })
  const nested = new Y.Text('in'); m.set('t', nested)
  const arr = b.getArray('array')
  arr.insert(0, [1, 'two', true, new Uint8Array([1, 2])]); arr.delete(1, 1)
  const f = b.getXmlFragment('xml')
  const e = new Y.XmlElement('p'); f.insert(0, [e]); e.setAttribute('id', 'a')
  const xt = new Y.XmlText(); e.insert(0, [xt]); xt.insert(0, 'xml', { i: true })
  sync()
}
const base = Y.encodeStateAsUpdate(a)
console.log('base', hex(base))

const seeds = {}
// One update per transaction: `f` runs in one unless `steps` is set.
const capture = (d, name, f, steps = false) => {
  const ups = []
  const h = (u) => ups.push(u)
  d.on('update', h)
  if (steps) f(); else d.transact(f)
  d.off('update', h)
  ups.forEach((u, i) => { seeds[ups.length > 1 ? `${name}-${i}` : name] = u })
}
capture(a, 'text-insert', () => a.getText('text').insert(3, 'abc'))
capture(a, 'text-delete', () => a.getText('text').delete(1, 4))
capture(b, 'text-format', () => b.getText('text').format(2, 6, { bold: null, em: 1 }))
capture(b, 'text-embed', () => b.getText('text').insertEmbed(1, { img: 'x' }))
capture(a, 'map-set', () => { a.getMap('map').set('n', 2); a.getMap('map').set('big', 2n ** 60n) })
capture(a, 'map-delete-nested', () => a.getMap('map').delete('t'))
capture(b, 'array-ops', () => { b.getArray('array').insert(1, [new Y.Map()]); b.getArray('array').delete(0, 1) })
capture(b, 'xml-ops', () => {
  const f = b.getXmlFragment('xml')
  f.insert(1, [new Y.XmlElement('h1')]); f.get(0).setAttribute('class', 'c'); f.get(0).delete(0, 1)
})
capture(a, 'subdoc', () => a.getMap('map').set('sub', new Y.Doc({ guid: 'sub-guid' })))
// Two steps of one peer, the second alone first arrives before its origin.
const c = doc(3)
Y.applyUpdate(c, base)
capture(c, 'chain', () => {
  c.getText('text').insert(0, 'AB')
  c.getText('text').insert(1, 'C')
  c.getText('text').delete(0, 2)
}, true)
// Updates that do not depend on the base.
const fresh = doc(9)
capture(fresh, 'fresh', () => {
  fresh.getText('other').insert(0, 'x')
  fresh.getArray('list').insert(0, [[1, { a: -0 }], 'y', 1.5, 2 ** 40])
})
seeds['merged'] = Y.mergeUpdates([seeds['text-insert'], seeds['map-set'], seeds['xml-ops']])
seeds['state'] = Y.encodeStateAsUpdate(a)
seeds['diff'] = Y.encodeStateAsUpdate(a, Y.encodeStateVector(b))
seeds['empty'] = new Uint8Array([0, 0])

for (const [name, u] of Object.entries(seeds)) writeFileSync(join(out, name), u)
