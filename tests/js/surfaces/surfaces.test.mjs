// Surfaces against real yjs: documents written by a JavaScript client are
// read through the daemon's read views, and edit batches applied by the
// daemon are read back by a JavaScript client. Numbers must keep their
// integer or real character, and nothing the daemon writes may reach
// JavaScript as a BigInt.
//
// Needs qm-surfaces-probe (see probe.mjs).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import * as W from 'ywasm'
import { NOW, assertNoBigInt, edit, newDoc, readView, run, skip } from './probe.mjs'
import { EVERY_KIND_SHEET_VIEW, writeEveryKindSheet } from '../sheet-fixture.mjs'

test('sheet written by yjs with every kind of value', { skip }, () => {
  const doc = newDoc()
  const cells = doc.getMap('cells')
  writeEveryKindSheet(doc)
  const { status, out } = readView(doc, 'sheet', 'sheet')
  assert.equal(status, 0, out)
  assert.equal(out, EVERY_KIND_SHEET_VIEW)

  const live = Date.now()
  cells.set('live', live)
  assert.ok(readView(doc, 'sheet', 'sheet').out.includes(`"live":${live},`))
  // The sheet view is refused elsewhere, with the kind to open.
  const refused = readView(doc, 'db', 'sheet')
  assert.equal(refused.status, 3)
  assert.deepEqual(JSON.parse(refused.out).error, {
    code: 'invalid_op',
    message: "cannot read the sheet on the 'db' document: open the sheet with kind='sheet'.",
    retryable: false,
  })
})

test('databases, row bodies, app state and authors written by yjs', { skip }, () => {
  const db = newDoc()
  db.transact(() => {
    db.getMap('dbs').set('d', { title: 'Tasks', template: 'tasks', created: NOW })
    db.getMap('props').set('d|p', { type: 'number', scale: 0.5 })
    db.getMap('rows').set('d|1', { n: 1, due: NOW, tags: ['a', 'b'] })
    db.getMap('views').set('d|v', { sort: [{ by: 'n', asc: true }] })
    const body = new Y.Text()
    db.getMap('bodies').set('d|1', body)
    body.insert(0, 'notes \u{1F389}')
  })
  assert.equal(readView(db, 'db', 'database').out,
    '{"cells":{},"dbs":{"d":{"created":1712345678901,"template":"tasks","title":"Tasks"}},' +
    '"props":{"d|p":{"scale":0.5,"type":"number"}},' +
    '"rows":{"d|1":{"due":1712345678901,"n":1,"tags":["a","b"]}},' +
    '"views":{"d|v":{"sort":[{"asc":true,"by":"n"}]}}}')
  assert.equal(readView(db, 'db', 'row_body', { db: 'd', row: '1' }).out, '"notes \u{1F389}"')
  assert.equal(readView(db, 'db', 'row_body', { db: 'd', row: '2' }).out, 'null')

  const page = newDoc()
  page.transact(() => {
    const state = page.getMap('state')
    state.set('theme', 'dark')
    state.set('count', 3)
    state.set('ratio', 0.25)
    state.set('when', NOW)
    state.set('obj', { x: { y: [true, null] } })
    page.getMap('authors').set('alice', { name: 'Alice', since: NOW, color: '#f00' })
    page.getMap('authors').set('bad', 7)
    page.getMap('authors').set('list', [1])
  })
  assert.equal(readView(page, 'html', 'app_state').out,
    '{"count":3,"obj":{"x":{"y":[true,null]}},"ratio":0.25,"theme":"dark","when":1712345678901}')
  assert.equal(readView(page, 'html-ab12cd34', 'authors').out,
    '{"alice":{"color":"#f00","name":"Alice","since":1712345678901}}')
  const wrongKind = readView(page, 'markdown', 'app_state')
  assert.equal(JSON.parse(wrongKind.out).error.message,
    "page state belongs to the HTML page, not the 'markdown' document")
})

test('values the daemon writes reach yjs as numbers, never BigInts', { skip }, () => {
  const sheet = newDoc()
  const outcome = edit(sheet, 'sheet', [{
    op: 'put_sheet',
    cells: {
      i: 5, neg: -7, now: NOW, real: 2.0, half: 0.5, tiny: 1e-7,
      beyond: 9007199254740993, min: -9223372036854775808, max: 18446744073709551615,
      nested: { list: [1, 2.5, NOW, { deep: 9007199254740992 }], nul: null },
    },
    rows: { 1: { h: 20 } },
  }])
  assert.equal(outcome.error, null)
  assert.deepEqual(outcome.results, [10])
  const cells = sheet.getMap('cells').toJSON()
  assertNoBigInt(cells)
  assertNoBigInt(sheet.getMap('rows').toJSON())
  assert.deepEqual(cells, {
    i: 5, neg: -7, now: NOW, real: 2, half: 0.5, tiny: 1e-7,
    beyond: 9007199254740992, min: -9223372036854775808, max: 18446744073709551615,
    nested: { list: [1, 2.5, NOW, { deep: 9007199254740992 }], nul: null },
  })
  assert.ok(Number.isInteger(cells.now) && Number.isInteger(cells.i))
  // JSON.stringify would throw on a BigInt.
  assert.doesNotThrow(() => JSON.stringify(sheet.toJSON()))
  // The Rust port reads the same numbers.
  const port = new W.YDoc({ clientID: 2 })
  W.applyUpdate(port, Buffer.from(outcome.update, 'hex'), null)
  const portCells = port.getMap('cells').toJson(undefined)
  assertNoBigInt(portCells)
  assert.deepEqual(portCells, cells)
  // A daemon reading these bytes again (after a restart, or another daemon
  // of the room) sees every integer it wrote as an integer.
  const again = run(['read', 'sheet', 'sheet'], Buffer.from(outcome.update, 'hex'))
  assert.equal(again.status, 0, again.out)
  assert.equal(again.out, '{"cells":{"beyond":9007199254740992,"half":0.5,"i":5,"max":1.8446744073709552e+19,' +
    '"min":-9.223372036854776e+18,"neg":-7,"nested":{"list":[1,2.5,1712345678901,{"deep":9007199254740992}],' +
    '"nul":null},"now":1712345678901,"real":2,"tiny":1e-07},"cols":{},"rows":{"1":{"h":20}}}')

  const page = newDoc()
  edit(page, 'html', [{ op: 'set_app_state', key: 'saved', value: { at: NOW, n: 3, r: 0.1 } }])
  assertNoBigInt(page.getMap('state').toJSON())
  assert.deepEqual(page.getMap('state').toJSON(), { saved: { at: NOW, n: 3, r: 0.1 } })
})

test('text operations with astral characters; carets in UTF-16 units as yjs counts them', { skip }, () => {
  const doc = newDoc()
  const text = doc.getText('markdown')
  text.insert(0, 'a\u{1F600}b')
  let outcome = edit(doc, 'markdown', [{ op: 'append', text: '\u{1F600}!' }])
  assert.equal(text.toString(), 'a\u{1F600}b\u{1F600}!')
  assert.equal(outcome.caret, text.length)
  // Index 2 counts characters: after the first emoji.
  outcome = edit(doc, 'readme', [{ op: 'insert', index: 2, text: 'X\u{1F389}' }])
  assert.equal(text.toString(), 'a\u{1F600}X\u{1F389}b\u{1F600}!')
  assert.equal(outcome.caret, 'a\u{1F600}X\u{1F389}'.length)
  outcome = edit(doc, 'markdown', [{ op: 'replace', old: 'b\u{1F600}', new: '\u{1F30D}' }])
  assert.equal(text.toString(), 'a\u{1F600}X\u{1F389}\u{1F30D}!')
  assert.equal(outcome.caret, text.toString().indexOf('\u{1F30D}') + 2)
  // A second yjs client sees the same text.
  const other = new Y.Doc()
  Y.applyUpdate(other, Y.encodeStateAsUpdate(doc))
  assert.equal(other.getText('markdown').toString(), text.toString())

  outcome = edit(doc, 'markdown', [{ op: 'insert', index: 99, text: 'z' }])
  assert.equal(outcome.error.message, 'op 0: insert at 99 is past the end of the text (6)')
  assert.equal(outcome.update, '')
})

test('delete-only batches still produce an update that removes the content', { skip }, () => {
  const page = newDoc()
  page.getMap('state').set('k', 1)
  page.getText('html').insert(0, 'keep drop')
  let outcome = edit(page, 'html', [{ op: 'set_app_state', key: 'k', value: null },
    { op: 'replace', old: ' drop', new: '' }])
  assert.notEqual(outcome.update, '')
  assert.deepEqual(page.getMap('state').toJSON(), {})
  assert.equal(page.getText('html').toString(), 'keep')

  const sheet = newDoc()
  sheet.getMap('cells').set('A1', 1)
  outcome = edit(sheet, 'sheet', [{ op: 'put_sheet', cells: { A1: null } }])
  assert.notEqual(outcome.update, '')
  assert.deepEqual(sheet.getMap('cells').toJSON(), {})
})

test('database rows and bodies written by the daemon, read by yjs', { skip }, () => {
  const db = newDoc()
  db.getMap('rows').set('d|0', { by: 'js' })
  let outcome = edit(db, 'db', [
    { op: 'put_database', writes: { rows: { 'd|1': { n: 1, at: NOW } }, dbs: { d: { title: 'T' } } } },
    { op: 'put_row_body', db: 'd', row: '0', text: 'body of a js row \u{1F600}' },
  ])
  assert.equal(outcome.error, null)
  assert.deepEqual(outcome.results, [2, 18])
  const bodies = db.getMap('bodies')
  assert.ok(bodies.get('d|1') instanceof Y.Text)
  assert.equal(bodies.get('d|1').toString(), '')
  assert.equal(bodies.get('d|0').toString(), 'body of a js row \u{1F600}')
  assertNoBigInt(db.getMap('rows').toJSON())
  // A minimal rewrite keeps the unchanged prefix's items.
  outcome = edit(db, 'db', [{ op: 'put_row_body', db: 'd', row: '0', text: 'body of a yjs row \u{1F600}' }])
  assert.equal(bodies.get('d|0').toString(), 'body of a yjs row \u{1F600}')
  outcome = edit(db, 'db', [{ op: 'put_row_body', db: 'd', row: 'nope', text: 'x' }])
  assert.equal(outcome.error.message, "op 0: no row 'nope' in database 'd'. Nothing was written.")
})
