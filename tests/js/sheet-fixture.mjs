// A sheet a JavaScript client writes with every kind of value Yjs stores, and
// the exact text the daemon's sheet view reads back from it. The surfaces'
// probe tests and the daemon's end-to-end read tests both read it, so the two
// can never drift apart.
import * as Y from 'yjs'

export const NOW = 1712345678901 // a Date.now()-sized number

// Writes the sheet into `doc` in one transaction.
export const writeEveryKindSheet = (doc) => {
  doc.transact(() => {
    const cells = doc.getMap('cells')
    cells.set('int', 5)
    cells.set('neg', -42)
    cells.set('big31', 2147483648)
    cells.set('now', NOW)
    cells.set('float', 1.5)
    cells.set('third', 1 / 3)
    cells.set('whole', 2.0)
    cells.set('nested', { a: [1, 2.5, { b: null }], t: NOW })
    cells.set('bin', new Uint8Array([0, 255]))
    cells.set('nul', null)
    cells.set('str', 'h\u00e9 \u{1F600}')
    cells.set('bool', true)
    const m = new Y.Map()
    cells.set('ymap', m)
    m.set('k', 1)
    const t = new Y.Text()
    cells.set('ytext', t)
    t.insert(0, 'x\u{1F600}')
    doc.getMap('rows').set('1', { h: 20 })
    doc.getMap('cols').set('A', { w: 3.5 })
  })
}

// The sheet view of that document. Integers read as integers, whether
// JavaScript writes them as varints or, from 2^31 up, as floats; fractions
// read as reals.
export const EVERY_KIND_SHEET_VIEW =
  '{"cells":{"big31":2147483648,"bin":[0,255],"bool":true,"float":1.5,"int":5,"neg":-42,' +
  '"nested":{"a":[1,2.5,{"b":null}],"t":1712345678901},"now":1712345678901,"nul":null,' +
  '"str":"h\u00e9 \u{1F600}","third":0.3333333333333333,"whole":2,"ymap":{"k":1},"ytext":"x\u{1F600}"},' +
  '"cols":{"A":{"w":3.5}},"rows":{"1":{"h":20}}}'
