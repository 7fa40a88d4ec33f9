// A seeded random workload on a map, an array and texts nested in the map,
// one transaction per edit with its v1 update encoded. The native benchmark
// (bench/crdt-compare) draws the same numbers in the same order, so all
// peers build the same document and their states can be compared by hash.
//
// Each edit draws r = int(10):
//   0-2  map.set("k" + int(100), int(1000))
//   3    map.set("t" + int(20), new Text())
//   4-5  array.insert(int(len + 1), ["v" + int(100)])
//   6    array.delete(int(len), 1) when len > 0
//   7-9  on the text at "t" + int(20) (created first when absent):
//        when len > 0 and int(3) == 0: delete(p = int(len), min(2, len - p))
//        else insert(int(len + 1), "abcdefgh".slice(0, 1 + int(3)))
// with int(n) = floor(mulberry32(42) * n).

export const mulberry32 = (seed) => {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6D2B79F5) | 0
    let t = Math.imul(a ^ (a >>> 15), 1 | a)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const drive = (n, P) => {
  const rnd = mulberry32(42)
  const int = (k) => Math.floor(rnd() * k)
  for (let i = 0; i < n; i++) {
    const r = int(10)
    P.txn(() => {
      if (r <= 2) P.mapSet('k' + int(100), int(1000))
      else if (r === 3) P.mapSetText('t' + int(20))
      else if (r <= 5) {
        const len = P.arrLen()
        P.arrInsert(int(len + 1), 'v' + int(100))
      } else if (r === 6) {
        const len = P.arrLen()
        if (len > 0) P.arrDelete(int(len), 1)
      } else {
        const key = 't' + int(20)
        let t = P.textAt(key)
        if (!t) t = P.mapSetText(key)
        const len = P.textLen(t)
        if (len > 0 && int(3) === 0) {
          const p = int(len)
          P.textDelete(t, p, Math.min(2, len - p))
        } else {
          P.textInsert(t, int(len + 1), 'abcdefgh'.slice(0, 1 + int(3)))
        }
      }
    })
  }
}

export const randomEditsYjs = (Y, n) => {
  const doc = new Y.Doc()
  doc.clientID = 1
  const map = doc.getMap('map')
  const arr = doc.getArray('array')
  let bytes = 0
  doc.on('update', (u) => { bytes += u.length })
  const t0 = performance.now()
  drive(n, {
    txn: (f) => doc.transact(f),
    mapSet: (k, v) => map.set(k, v),
    mapSetText: (k) => map.set(k, new Y.Text()),
    arrLen: () => arr.length,
    arrInsert: (i, s) => arr.insert(i, [s]),
    arrDelete: (i, k) => arr.delete(i, k),
    textAt: (k) => { const t = map.get(k); return t instanceof Y.Text ? t : null },
    textLen: (t) => t.length,
    textInsert: (t, i, s) => t.insert(i, s),
    textDelete: (t, i, k) => t.delete(i, k)
  })
  const ms = performance.now() - t0
  return { ms, bytes, state: Y.encodeStateAsUpdate(doc) }
}

export const randomEditsYwasm = (W, n) => {
  const doc = new W.YDoc({ clientID: 1 })
  const map = doc.getMap('map')
  const arr = doc.getArray('array')
  let bytes = 0
  let txn = null
  const t0 = performance.now()
  drive(n, {
    txn: (f) => {
      txn = doc.beginTransaction()
      f()
      txn.commit()
      bytes += txn.encodeUpdate().length
      txn.free()
      txn = null
    },
    mapSet: (k, v) => map.set(k, v, txn),
    mapSetText: (k) => { map.set(k, new W.YText(), txn); return map.get(k, txn) },
    arrLen: () => arr.length(txn),
    arrInsert: (i, s) => arr.insert(i, [s], txn),
    arrDelete: (i, k) => arr.delete(i, k, txn),
    textAt: (k) => { const t = map.get(k, txn); return t instanceof W.YText ? t : null },
    textLen: (t) => t.length(txn),
    textInsert: (t, i, s) => t.insert(i, s, undefined, txn),
    textDelete: (t, i, k) => t.delete(i, k, txn)
  })
  const ms = performance.now() - t0
  return { ms, bytes, state: W.encodeStateAsUpdate(doc) }
}
