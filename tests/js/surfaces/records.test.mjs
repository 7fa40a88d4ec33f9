// Whiteboard elements and kanban cards against real yjs: records written by
// JavaScript clients in the web clients' shapes, with every lib0 number tag
// (varint, float32, float64, bigint; -0 and NaN), read through the daemon's
// views; and records the daemon writes read back by yjs as the same objects,
// numbers never reaching JavaScript as BigInts.
//
// Needs qm-surfaces-probe (see probe.mjs).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { NOW, assertNoBigInt, edit, newDoc, run, skip } from './probe.mjs'

// The view's JSON text exactly as the daemon writes it (the view must answer).
const readView = (doc, kind, view) => {
  const { status, out } = run(['read', kind, view], doc)
  assert.equal(status, 0, out)
  return out
}

// The daemon's JSON text of a value: keys in byte order, no spaces, and
// numbers given with raw() written with exactly that text ("2.0", "-0.0").
class Raw { constructor (text) { this.text = text } }
const raw = (text) => new Raw(text)
const canon = (v) => {
  if (v instanceof Raw) return v.text
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']'
  if (v && typeof v === 'object') {
    const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}'
  }
  return JSON.stringify(v)
}

// A rectangle as the whiteboard client stores it.
const rectangle = (id, more = {}) => ({
  id,
  type: 'rectangle',
  x: 10,
  y: 20,
  width: 100,
  height: 50,
  angle: 0,
  strokeColor: '#1e1e1e',
  backgroundColor: 'transparent',
  fillStyle: 'solid',
  strokeWidth: 2,
  strokeStyle: 'solid',
  roughness: 1,
  opacity: 100,
  groupIds: [],
  frameId: null,
  roundness: { type: 3 },
  seed: 1234567,
  version: 3,
  versionNonce: 987654321,
  isDeleted: false,
  boundElements: null,
  updated: NOW,
  link: null,
  locked: false,
  ...more
})

test('elements written by yjs with every number tag, read through the views', { skip }, () => {
  const doc = newDoc()
  const elements = doc.getMap('elements')
  const text = {
    ...rectangle('t1', { index: 'a0', type: 'text' }),
    text: 'h\u00e9 \u{1F600}',
    originalText: 'h\u00e9 \u{1F600}',
    fontSize: 20,
    fontFamily: 1,
    textAlign: 'left',
    verticalAlign: 'top',
    lineHeight: 1.25,
    containerId: null,
    autoResize: true
  }
  doc.transact(() => {
    elements.set('n1', rectangle('n1', {
      index: 'a1',
      x: -0, // varint with the sign bit
      y: 2147483648, // float32
      width: 1.5, // float32
      height: 0.1, // float64
      angle: NaN, // float64 NaN: shown as null, and null is a valid angle
      seed: 2 ** 40 + 1, // float64
      customData: { big: 2n ** 60n, small: -7 } // bigint64 and a negative varint
    }))
    elements.set('t1', text)
    elements.set('gone', rectangle('gone', { index: 'a2', isDeleted: true }))
    elements.set('plain', rectangle('plain')) // no index: after every indexed one
    elements.set('bad', rectangle('bad', { x: 'left' }))
    elements.set('nan', rectangle('nan', { x: NaN })) // x reads as null: not an element
    elements.set('moved', rectangle('elsewhere'))
  })
  // JavaScript writes its integers from 2^31 up as floats: they read as
  // the integers they are.
  const updated = raw('1712345678901')
  const n1 = {
    ...rectangle('n1'),
    index: 'a1',
    x: raw('-0.0'),
    y: raw('2147483648'),
    width: 1.5,
    height: 0.1,
    angle: null,
    seed: raw('1099511627777'),
    customData: { big: raw('1152921504606846976'), small: -7 },
    updated
  }
  const gone = { ...rectangle('gone', { index: 'a2', isDeleted: true }), updated }
  const plain = { ...rectangle('plain'), updated }
  assert.equal(readView(doc, 'board', 'elements'), canon([{ ...text, updated }, n1, gone, plain]))
  assert.equal(readView(doc, 'board', 'live_elements'), canon([{ ...text, updated }, n1, plain]))
})

test('cards and columns written by yjs, read through the views', { skip }, () => {
  const doc = newDoc()
  const card = (id, more = {}) => ({ id, column: 'todo', order: 1, text: '', assignee: '', updated: NOW, by: 'js', ...more })
  const column = (id, more = {}) => ({ id, title: id.toUpperCase(), order: 0, updated: NOW, by: 'js', ...more })
  doc.transact(() => {
    const cards = doc.getMap('cards')
    cards.set('c1', card('c1', { text: 'h\u00e9 \u{1F600}', order: 2147483648, deleted: true }))
    cards.set('c2', card('c2', { order: -0, updated: 2n ** 40n, labels: ['x'] }))
    cards.set('half', card('half', { order: 2.5 }))
    cards.set('nan', card('nan', { order: NaN }))
    cards.set('old', card('old', { updated: -1 }))
    const columns = doc.getMap('columns')
    columns.set('b', column('b', { order: 1.0 }))
    columns.set('a', column('a', { order: 2 ** 31 }))
    columns.set('z', column('z', { order: -0 }))
    columns.set('y', column('y', { order: 0, deleted: 'whatever' }))
    columns.set('frac', column('frac', { order: 0.5 }))
  })
  assert.equal(readView(doc, 'kanban', 'cards'), canon({
    c1: card('c1', { text: 'h\u00e9 \u{1F600}', order: raw('2147483648'), deleted: true, updated: raw('1712345678901') }),
    c2: card('c2', { order: raw('-0.0'), updated: raw('1099511627776'), labels: ['x'] })
  }))
  // -0 before 0, then by id; 2^31 is a float32 on the wire, an integer here.
  const columns = JSON.parse(readView(doc, 'kanban', 'columns'))
  assert.deepEqual(columns.map((c) => c.id), ['z', 'y', 'b', 'a'])
  assert.ok(readView(doc, 'kanban', 'columns').includes('"order":2147483648,'))
})

test('elements the daemon writes read back in yjs as the same objects', { skip }, () => {
  const doc = newDoc()
  doc.getMap('elements').set('js', rectangle('js', { index: 'a0' }))
  let outcome = edit(doc, 'board', [{
    op: 'put_elements',
    elements: [
      { id: 'e1', type: 'arrow', x: 1, y: 2.0, width: 2147483648, height: 1e-7, version: 1, updated: NOW, index: 'a1' },
      { id: 'e2', type: 'text', x: 0, y: 0, width: 10, height: 10, version: 1, text: 'hi \u{1F600}', angle: 0.5 },
      // The stored version without a nonce inherits the stored nonce and loses.
      rectangle('js', { index: 'a0', x: 999, versionNonce: undefined })
    ]
  }])
  assert.equal(outcome.error, null)
  assert.deepEqual(outcome.results, [2])
  const elements = doc.getMap('elements').toJSON()
  assertNoBigInt(elements)
  const { seed: seed1, versionNonce: nonce1, ...e1 } = elements.e1
  for (const n of [seed1, nonce1, elements.e2.seed, elements.e2.versionNonce]) {
    assert.ok(Number.isInteger(n) && n >= 1 && n <= 2147483647, String(n))
  }
  assert.deepEqual(e1, {
    id: 'e1', type: 'arrow', x: 1, y: 2, width: 2147483648, height: 1e-7, version: 1, updated: NOW, index: 'a1',
    angle: 0, strokeColor: '#1e1e1e', backgroundColor: 'transparent', fillStyle: 'solid', strokeWidth: 2,
    strokeStyle: 'solid', roughness: 1, opacity: 100, groupIds: [], frameId: null, roundness: null,
    boundElements: [], link: null, locked: false, isDeleted: false,
    startBinding: null, endBinding: null, lastCommittedPoint: null, startArrowhead: null, endArrowhead: 'arrow',
    points: [[0, 0], [2147483648, 1e-7]]
  })
  assert.equal(elements.e2.updated, 0) // the probe's batch time
  assert.equal(elements.e2.originalText, 'hi \u{1F600}')
  assert.equal(elements.e2.lineHeight, 1.25)
  assert.equal(elements.js.x, 10)

  // Read back through the daemon from what yjs holds now: the fraction yjs
  // writes as a float (1e-7) is a real, the integer it writes as a float
  // (2^31) an integer, the small integers integers (yjs itself writes the
  // 2.0 it read as the integer 2).
  const view = readView(doc, 'board', 'elements')
  assert.ok(view.includes('"height":1e-07,"id":"e1"'), view)
  assert.ok(view.includes('"width":2147483648,"x":1,"y":2}'), view)

  // The deletion mark reaches yjs with the next version.
  outcome = edit(doc, 'board', [{ op: 'delete_element', id: 'js' }])
  assert.deepEqual(outcome.results, [null])
  assert.deepEqual(doc.getMap('elements').get('js'), {
    ...rectangle('js', { index: 'a0' }), version: 4, isDeleted: true, boundElements: []
  })
  outcome = edit(doc, 'board', [{ op: 'delete_element', id: 'nope' }])
  assert.equal(outcome.error.message, "op 0: no such element on the board: 'nope'")
  assert.equal(outcome.update, '')
})

test('cards and columns the daemon writes read back in yjs', { skip }, () => {
  const doc = newDoc()
  doc.getMap('cards').set('c1', { id: 'c1', column: 'todo', order: 1, text: 'js', assignee: '', updated: NOW, by: 'alice' })
  const outcome = edit(doc, 'kanban', [
    {
      op: 'put_cards',
      cards: [
        // Same time, greater "by": replaces the yjs card.
        { id: 'c1', column: 'done', order: 3.0, text: 'daemon \u{1F600}', assignee: 'bob', updated: NOW, by: 'bob' },
        { id: 'c2', column: 'todo', order: -2, text: '', assignee: '', updated: 1e3, by: '', deleted: false }
      ]
    },
    { op: 'put_columns', columns: [{ id: 'todo', title: 'To do', order: 0, updated: NOW, by: 'bob', wip: 2.5 }] }
  ])
  assert.equal(outcome.error, null)
  assert.deepEqual(outcome.results, [2, 1])
  const cards = doc.getMap('cards').toJSON()
  assertNoBigInt(cards)
  assert.deepEqual(cards, {
    c1: { id: 'c1', column: 'done', order: 3, text: 'daemon \u{1F600}', assignee: 'bob', updated: NOW, by: 'bob' },
    c2: { id: 'c2', column: 'todo', order: -2, text: '', assignee: '', updated: 1000, by: '', deleted: false }
  })
  assert.deepEqual(doc.getMap('columns').toJSON(), { todo: { id: 'todo', title: 'To do', order: 0, updated: NOW, by: 'bob', wip: 2.5 } })
  // Normalised numbers are integers again when the daemon reads them back.
  const view = readView(doc, 'kanban', 'cards')
  assert.ok(view.includes('"order":3,'), view)
  assert.ok(view.includes('"updated":1000}'), view)
})
