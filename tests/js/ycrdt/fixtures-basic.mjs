// Prints the byte fixtures embedded in ycrdt/tests/doc_test.cpp, produced
// by the real yjs: `node tests/js/ycrdt/fixtures-basic.mjs`.
import * as Y from 'yjs'

const hex = (u) => Buffer.from(u).toString('hex')
const doc = (client) => { const d = new Y.Doc(); d.clientID = client; return d }

// 1. text edits, one transaction each
{
  const d = doc(1)
  const t = d.getText('text')
  t.insert(0, 'hello'); t.insert(5, ' world'); t.delete(0, 1); t.insert(2, '😀'); t.insert(3, 'x')
  console.log('text_state', hex(Y.encodeStateAsUpdate(d)), JSON.stringify(t.toString()))
}
// 2. concurrent inserts at one position
{
  const a = doc(1); const b = doc(2)
  a.getText('t').insert(0, 'aaa'); b.getText('t').insert(0, 'bbb')
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b)); Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
  console.log('concurrent', hex(Y.encodeStateAsUpdate(a)), a.getText('t').toString())
}
// 3. map, array, nested and xml
{
  const d = doc(7)
  const m = d.getMap('m')
  m.set('n', 1); m.set('r', 1.5); m.set('s', 'x'); m.set('n', 2)
  const arr = new Y.Array(); m.set('arr', arr); arr.insert(0, [1, 'two', null, true]); arr.delete(1, 1)
  const f = d.getXmlFragment('x')
  const e = new Y.XmlElement('P'); f.insert(0, [e]); e.setAttribute('b', '2'); e.setAttribute('a', '1')
  const xt = new Y.XmlText(); e.insert(0, [xt]); xt.insert(0, 'hi', { bold: true })
  console.log('mixed', hex(Y.encodeStateAsUpdate(d)), JSON.stringify(m.toJSON()), f.toString())
}
// 4. pending: the second update arrives first
{
  const a = doc(3)
  const t = a.getText('t')
  const ups = []
  a.on('update', (u) => ups.push(u))
  t.insert(0, 'ab'); t.insert(2, 'cd'); t.delete(1, 2)
  const b = doc(4)
  Y.applyUpdate(b, ups[1]); Y.applyUpdate(b, ups[2])
  console.log('pending_state', hex(Y.encodeStateAsUpdate(b)))
  console.log('updates', ups.map(hex).join(' '))
}
// 5. typing on at the end of one's own text, then parted again in the same
// transaction: each transaction's update and the final state
{
  const cases = {
    'typed on': [[['i', 0, 'ab']], [['i', 2, 'c'], ['i', 3, 'd']]],
    'typed then deleted': [[['i', 0, 'ab']], [['i', 2, 'cd'], ['d', 3, 1]]],
    'typed then split': [[['i', 0, 'ab']], [['i', 2, 'cd'], ['i', 3, 'X']]],
    'deleted across': [[['i', 0, 'abc']], [['i', 3, 'de'], ['d', 1, 3]]],
    'typed before': [[['i', 0, 'ab']], [['i', 2, 'c'], ['i', 2, 'Y'], ['i', 4, 'd']]],
    'astral': [[['i', 0, 'a😀']], [['i', 3, 'é'], ['i', 4, '😀'], ['d', 3, 1], ['i', 3, 'b']]],
    'all deleted, typed again': [[['i', 0, 'ab']], [['i', 2, 'c'], ['d', 0, 3], ['i', 0, 'z'], ['i', 1, 'y']]],
    'typed in the middle': [[['i', 0, 'abcd']], [['i', 2, 'x']], [['i', 3, 'y'], ['i', 4, 'z']], [['d', 3, 1]]],
    // another peer's text comes between the last typed and its right origin
    'typed after a remote insert': [[['i', 0, 'ad']], [['i', 1, 'b']], [['r', 2, 'Q']], [['i', 2, 'c']]],
  }
  for (const [name, txns] of Object.entries(cases)) {
    const d = doc(9)
    const t = d.getText('t')
    const ups = []
    d.on('update', (u) => ups.push(hex(u)))
    for (const ops of txns) {
      d.transact(() => {
        for (const [op, at, x] of ops) {
          if (op === 'i') t.insert(at, x)
          else if (op === 'd') t.delete(at, x)
          else {
            // 'r': client 3, up to date, inserts; its update arrives here
            const r = doc(3)
            Y.applyUpdate(r, Y.encodeStateAsUpdate(d))
            const sv = Y.encodeStateVector(r)
            r.getText('t').insert(at, x)
            const u = Y.encodeStateAsUpdate(r, sv)
            console.log('remote', JSON.stringify(name), hex(u))
            Y.applyUpdate(d, u)
          }
        }
      })
    }
    console.log('typing', JSON.stringify(name), ups.join(' '), hex(Y.encodeStateAsUpdate(d)), JSON.stringify(t.toString()))
  }
}
// 6. structs that wait, split differently by their senders: the text of
// client 5 waits as one item, then arrives again parted, after client 9's
// (a client above it) in the same update
{
  const m = doc(1)
  m.getText('t').insert(0, 'm')
  const a = doc(5)
  Y.applyUpdate(a, Y.encodeStateAsUpdate(m))
  const withoutM = Y.encodeStateVector(a)
  a.getText('t').insert(1, 'hello')
  const whole = Y.encodeStateAsUpdate(a, withoutM)
  a.getText('t').insert(4, 'X')
  const b = doc(9)
  Y.applyUpdate(b, Y.encodeStateAsUpdate(m))
  b.getText('t').insert(1, 'Q')
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b, withoutM))
  const parted = Y.encodeStateAsUpdate(a, withoutM)
  const r = doc(2)
  for (const u of [whole, whole, parted]) Y.applyUpdate(r, u)
  console.log('waiting_parted', hex(whole), hex(parted), hex(Y.encodeStateAsUpdate(r)))
}
