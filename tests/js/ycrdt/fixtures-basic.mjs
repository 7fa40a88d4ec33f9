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
