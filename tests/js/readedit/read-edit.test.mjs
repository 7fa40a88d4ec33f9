// Reading and editing surfaces through the real daemon, end to end: a local
// client edits over the workspace socket (ws+unix), the collaboration
// service's Yjs document and a second Yjs client see the result, the agent's
// caret reaches the service's awareness as a Yjs relative position, retried
// batches apply once, deletions travel, writes wait out an outage of the
// service, and read views show what JavaScript clients wrote.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import path from 'node:path'
import * as Y from 'yjs'
import { launchService } from '../service/launch.mjs'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until, withServiceAndDaemon } from '../daemon/harness.mjs'
import { NOW, EVERY_KIND_SHEET_VIEW, writeEveryKindSheet } from '../sheet-fixture.mjs'

const bin = daemonBinary()

// The raw text of the reply to request `id` (numbers keep their exact
// digits, which JSON.parse would lose).
const rawReply = async (c, id) => (await c.take((m) => m.text !== undefined && JSON.parse(m.text).id === id, { what: `the reply to ${id}` })).text
const rawRequest = (c, op, args) => rawReply(c, c.sendRequest(op, args))
// The view's JSON text inside a read reply.
const viewText = (raw, view) => {
  const head = raw.indexOf('"value":')
  const tail = raw.lastIndexOf(`,"view":${JSON.stringify(view)}}}`)
  assert.ok(head > 0 && tail > head, raw)
  return raw.slice(head + '"value":'.length, tail)
}

// The service's document as a Yjs document of its own.
const serviceDoc = async (svc, room, kind) => {
  const doc = new Y.Doc()
  Y.applyUpdate(doc, await svc.doc(room, kind).update())
  return doc
}

// The agent's awareness entry at the service, once its clock is past `after`.
const agentEntry = (svc, room, kind, { name = 'scribe', after = 0 } = {}) =>
  until(async () => (await svc.doc(room, kind).awareness()).find((s) => s.state?.user?.name === name && s.clock > after),
    { timeout: 60000, what: `the agent's awareness after clock ${after}` })

// Our caret position against Yjs's own position for the same UTF-16 index.
const assertCaretLikeYjs = (position, doc, root, index) => {
  const ytext = doc.getText(root)
  const ours = Y.createRelativePositionFromJSON(position)
  assert.equal(Y.createAbsolutePositionFromRelativePosition(ours, doc).index, index)
  const theirs = JSON.parse(JSON.stringify(Y.relativePositionToJSON(Y.createRelativePositionFromTypeIndex(ytext, index))))
  assert.deepEqual(position, { assoc: theirs.assoc ?? 0, item: theirs.item ?? null, tname: theirs.tname, type: null })
}

describe('reading and editing through the daemon', { skip: bin.skip }, () => {
  let svc, daemon
  withServiceAndDaemon((s, d) => { svc = s; daemon = d })

  test('text edits with astral characters reach the service and a second Yjs client; carets count UTF-16 units as Yjs does', async () => {
    const room = '!text:example.org'
    const peer = await connectYClient({ root: svc.url, room, token: TOKEN })
    await peer.synced
    const c = await helloClient(daemon)
    const open = await c.request('open', { room, kind: 'markdown', presence: { name: 'scribe' } })
    assert.equal(open.ok, true, JSON.stringify(open))
    const handle = open.result.handle
    let clock = (await agentEntry(svc, room, 'markdown')).clock

    const steps = [
      { ops: [{ op: 'append', text: 'Hello 😀 world' }], text: 'Hello 😀 world', caret: 'Hello 😀 world'.length },
      // Index 7 counts characters: after the emoji.
      { ops: [{ op: 'insert', index: 7, text: '🎉𝄞 ' }], text: 'Hello 😀🎉𝄞  world', caret: 'Hello 😀🎉𝄞 '.length },
      { ops: [{ op: 'replace', old: 'world', new: '🌍 wide' }], text: 'Hello 😀🎉𝄞  🌍 wide', caret: 'Hello 😀🎉𝄞  🌍 wide'.length },
      { ops: [{ op: 'append', text: '!' }, { op: 'insert', index: 0, text: '»' }], text: '»Hello 😀🎉𝄞  🌍 wide!', caret: 1 },
      { ops: [{ op: 'insert', index: 3, text: '\u{10348}' }], text: '»He\u{10348}llo 😀🎉𝄞  🌍 wide!', caret: '»He\u{10348}'.length }
    ]
    for (const step of steps) {
      const reply = await c.request('edit', { handle, ops: step.ops })
      assert.equal(reply.ok, true, JSON.stringify(reply))
      assert.equal(reply.result.ack, 'sent')
      assert.equal(reply.result.applied, step.ops.length)
      assert.deepEqual(reply.result.results, step.ops.map(() => null))
      assert.match(reply.result.sv, /^[0-9a-f]{16}$/)
      await until(async () => (await svc.doc(room).text()) === step.text, { what: `the service's text ${step.text}` })
      await until(() => peer.text() === step.text, { what: `the second client's text ${step.text}` })
      const entry = await agentEntry(svc, room, 'markdown', { after: clock })
      clock = entry.clock
      assert.deepEqual(entry.state.cursor.head, entry.state.cursor.anchor)
      assertCaretLikeYjs(entry.state.cursor.anchor, await serviceDoc(svc, room, 'markdown'), 'markdown', step.caret)
    }
    // The second client sees the agent too.
    await until(() => [...peer.awareness.getStates().values()].some((s) => s.user?.name === 'scribe'), { what: 'the agent at the second client' })

    const read = await c.request('read', { handle, view: 'text' })
    assert.deepEqual(read.result.value, steps.at(-1).text)
    await c.close()
    await peer.close()
  })

  test('a retried batch is answered from the cache and applied once, across connections', async () => {
    const room = '!idem:example.org'
    const a = await helloClient(daemon)
    const b = await helloClient(daemon)
    const ha = (await a.request('open', { room, kind: 'markdown' })).result.handle
    const hb = (await b.request('open', { room, kind: 'markdown' })).result.handle
    const ops = [{ op: 'append', text: 'once 🔁' }]
    const first = await a.request('edit', { handle: ha, ops, idem: 'retry-1' })
    assert.equal(first.ok, true)
    assert.equal(first.result.replayed, undefined)
    const again = await a.request('edit', { handle: ha, ops, idem: 'retry-1' })
    assert.deepEqual(again.result, { ...first.result, replayed: true })
    const other = await b.request('edit', { handle: hb, ops, idem: 'retry-1' })
    assert.deepEqual(other.result, { ...first.result, replayed: true })
    // Without a key the same batch applies again.
    await a.request('edit', { handle: ha, ops: [{ op: 'append', text: '.' }] })
    await until(async () => (await svc.doc(room).text()) === 'once 🔁.', { what: 'one copy at the service' })
    const status = await a.request('status')
    assert.ok(status.result.metrics.edits >= 2)
    await a.close()
    await b.close()
  })

  test('batches that only delete reach the service', async () => {
    const cases = [
      {
        kind: 'html',
        first: [{ op: 'set_app_state', key: 'theme', value: 'dark' }, { op: 'set_app_state', key: 'n', value: 3 }],
        second: [{ op: 'set_app_state', key: 'theme', value: null }],
        before: async (doc) => (await doc.json({ root: 'state', type: 'map' })).state?.theme === 'dark',
        after: async (doc) => JSON.stringify((await doc.json({ root: 'state', type: 'map' })).state) === '{"n":3}'
      },
      {
        kind: 'sheet',
        first: [{ op: 'put_sheet', cells: { A1: 1, B1: 'x' } }],
        second: [{ op: 'put_sheet', cells: { A1: null } }],
        before: async (doc) => (await doc.json({ root: 'cells', type: 'map' })).cells?.A1 === 1,
        after: async (doc) => JSON.stringify((await doc.json({ root: 'cells', type: 'map' })).cells) === '{"B1":"x"}'
      },
      {
        kind: 'markdown',
        first: [{ op: 'append', text: 'keep ✂️ cut 🗑️' }],
        second: [{ op: 'replace', old: ' cut 🗑️', new: '' }],
        before: async (doc) => (await doc.text()) === 'keep ✂️ cut 🗑️',
        after: async (doc) => (await doc.text()) === 'keep ✂️'
      },
      {
        kind: 'db',
        first: [{ op: 'put_database', writes: { rows: { 'd|r': {} } } }, { op: 'put_row_body', db: 'd', row: 'r', text: 'abc😀def' }],
        second: [{ op: 'put_row_body', db: 'd', row: 'r', text: 'abc' }],
        before: async (doc) => (await doc.json({ root: 'bodies', type: 'map' })).bodies?.['d|r'] === 'abc😀def',
        after: async (doc) => (await doc.json({ root: 'bodies', type: 'map' })).bodies?.['d|r'] === 'abc'
      }
    ]
    const c = await helloClient(daemon)
    for (const k of cases) {
      const room = `!delete-${k.kind}:example.org`
      const doc = svc.doc(room, k.kind)
      const handle = (await c.request('open', { room, kind: k.kind })).result.handle
      const first = await c.request('edit', { handle, ops: k.first })
      assert.equal(first.ok, true, JSON.stringify(first))
      await until(() => k.before(doc), { what: `${k.kind}: the first batch at the service` })
      const second = await c.request('edit', { handle, ops: k.second })
      assert.equal(second.ok, true, JSON.stringify(second))
      assert.equal(second.result.ack, 'sent', k.kind)
      // The state vector did not move, so neither did the fingerprint.
      assert.equal(second.result.sv, first.result.sv, k.kind)
      await until(() => k.after(doc), { what: `${k.kind}: the deletion at the service` })
      await c.request('close', { handle })
    }
    await c.close()
  })

  test("presence and caret as the service's awareness sees them; peers; leave and close withdraw it", async () => {
    const room = '!presence:example.org'
    const doc = svc.doc(room)
    // A JavaScript peer wrote the text: the caret must point into its items.
    await doc.insert('markdown', 0, 'a😀b')
    const c = await helloClient(daemon)
    const handle = (await c.request('open', { room, kind: 'markdown' })).result.handle
    let reply = await c.request('present', { handle, cursor: { index: 0 } })
    assert.deepEqual(reply.error, { code: 'invalid_op', message: 'publish presence before a caret', retryable: false })

    reply = await c.request('present', { handle, presence: { name: 'scribe', color: '#00ff00', userId: '@scribe:example.org', extra: 1 } })
    assert.deepEqual(reply, { id: reply.id, ok: true, result: { ok: true } })
    let entry = await agentEntry(svc, room, 'markdown')
    assert.equal(entry.clock, 1)
    assert.ok(entry.clientId >= 0 && entry.clientId < 2 ** 31)
    assert.deepEqual(entry.state, { user: { color: '#00ff00', colorLight: '#00ff0033', kind: 'agent', name: 'scribe', userId: '@scribe:example.org' } })
    const clientId = entry.clientId

    const sdoc = await serviceDoc(svc, room, 'markdown')
    for (const [index, units] of [[0, 0], [1, 1], [2, 3], [3, 4]]) {
      reply = await c.request('present', { handle, cursor: { index } })
      assert.equal(reply.ok, true, JSON.stringify(reply))
      entry = await agentEntry(svc, room, 'markdown', { after: entry.clock })
      assert.equal(entry.clientId, clientId)
      assertCaretLikeYjs(entry.state.cursor.anchor, sdoc, 'markdown', units)
    }
    reply = await c.request('present', { handle, cursor: { index: 4 } })
    assert.deepEqual(reply.error, { code: 'invalid_op', message: 'cursor 4 is outside the text (3)', retryable: false })
    reply = await c.request('present', { handle, cursor: null })
    entry = await agentEntry(svc, room, 'markdown', { after: entry.clock })
    assert.equal(entry.state.cursor, undefined)

    // The service's other peers, through the daemon.
    await doc.setAwareness(42, { user: { name: 'Ann', color: '#f00' } })
    await until(async () => {
      const peers = (await c.request('read', { handle, view: 'peers' })).result.value
      return peers.some((u) => u.name === 'Ann')
    }, { what: 'Ann among the peers' })
    // This daemon's own agent is not among them.
    const listed = (await c.request('read', { handle, view: 'peers' })).result.value
    assert.ok(!listed.some((u) => u.name === 'scribe'), JSON.stringify(listed))

    reply = await c.request('present', { handle, leave: true })
    assert.equal(reply.ok, true)
    await until(async () => !(await doc.awareness()).some((s) => s.clientId === clientId), { what: 'the agent gone after leave' })
    reply = await c.request('present', { handle, leave: true })
    assert.equal(reply.ok, true)

    // A presence given at open is withdrawn when the handle closes.
    const h2 = (await c.request('open', { room, kind: 'markdown', presence: { name: 'second' } })).result.handle
    const second = await agentEntry(svc, room, 'markdown', { name: 'second' })
    await c.request('close', { handle: h2 })
    await until(async () => !(await doc.awareness()).some((s) => s.clientId === second.clientId), { what: 'the presence gone after close' })
    await c.close()

    // And when the client goes away without a word.
    const gone = await helloClient(daemon)
    await gone.request('open', { room, kind: 'markdown', presence: { name: 'third' } })
    const third = await agentEntry(svc, room, 'markdown', { name: 'third' })
    gone.terminate()
    await until(async () => !(await doc.awareness()).some((s) => s.clientId === third.clientId), { what: 'the presence gone with its connection' })
  })

  test('read views of values a JavaScript client wrote, every kind of value', async () => {
    const c = await helloClient(daemon)
    const sheetRoom = '!views-sheet:example.org'
    const sheet = new Y.Doc()
    writeEveryKindSheet(sheet)
    await svc.doc(sheetRoom, 'sheet').apply(Y.encodeStateAsUpdate(sheet))
    const hs = (await c.request('open', { room: sheetRoom, kind: 'sheet' })).result.handle
    assert.equal(viewText(await rawRequest(c, 'read', { handle: hs, view: 'sheet' }), 'sheet'), EVERY_KIND_SHEET_VIEW)
    // A change a live Yjs client makes after the open arrives too.
    const peer = await connectYClient({ root: svc.url, room: sheetRoom, kind: 'sheet', token: TOKEN })
    await peer.synced
    const live = Date.now()
    peer.doc.getMap('cells').set('live', live)
    await until(async () => viewText(await rawRequest(c, 'read', { handle: hs, view: 'sheet' }), 'sheet').includes(`"live":${live},`),
      { what: 'the live cell' })
    await peer.close()

    const dbRoom = '!views-db:example.org'
    const db = new Y.Doc()
    db.transact(() => {
      db.getMap('dbs').set('d', { title: 'Tasks', template: 'tasks', created: NOW })
      db.getMap('props').set('d|p', { type: 'number', scale: 0.5 })
      db.getMap('rows').set('d|1', { n: 1, due: NOW, tags: ['a', 'b'], raw: new Uint8Array([7]), none: null })
      db.getMap('views').set('d|v', { sort: [{ by: 'n', asc: true }] })
      const body = new Y.Text()
      db.getMap('bodies').set('d|1', body)
      body.insert(0, 'notes \u{1F389}')
    })
    await svc.doc(dbRoom, 'db').apply(Y.encodeStateAsUpdate(db))
    const hd = (await c.request('open', { room: dbRoom, kind: 'db' })).result.handle
    assert.equal(viewText(await rawRequest(c, 'read', { handle: hd, view: 'database' }), 'database'),
      '{"cells":{},"dbs":{"d":{"created":1712345678901,"template":"tasks","title":"Tasks"}},' +
      '"props":{"d|p":{"scale":0.5,"type":"number"}},' +
      '"rows":{"d|1":{"due":1712345678901,"n":1,"none":null,"raw":[7],"tags":["a","b"]}},' +
      '"views":{"d|v":{"sort":[{"asc":true,"by":"n"}]}}}')
    assert.equal(viewText(await rawRequest(c, 'read', { handle: hd, view: 'row_body', db: 'd', row: '1' }), 'row_body'), '"notes \u{1F389}"')
    assert.equal(viewText(await rawRequest(c, 'read', { handle: hd, view: 'row_body', db: 'd', row: '2' }), 'row_body'), 'null')

    const pageRoom = '!views-page:example.org'
    const page = new Y.Doc()
    page.transact(() => {
      const state = page.getMap('state')
      state.set('theme', 'dark')
      state.set('count', 3)
      state.set('ratio', 0.25)
      state.set('when', NOW)
      state.set('obj', { x: { y: [true, null] } })
      state.set('blob', new Uint8Array([1, 2, 3]))
      page.getMap('authors').set('alice', { name: 'Alice', since: NOW, color: '#f00' })
      page.getMap('authors').set('bad', 7)
    })
    await svc.doc(pageRoom, 'html').apply(Y.encodeStateAsUpdate(page))
    const hp = (await c.request('open', { room: pageRoom, kind: 'html' })).result.handle
    assert.equal(viewText(await rawRequest(c, 'read', { handle: hp, view: 'app_state' }), 'app_state'),
      '{"blob":[1,2,3],"count":3,"obj":{"x":{"y":[true,null]}},"ratio":0.25,"theme":"dark","when":1712345678901}')
    assert.equal(viewText(await rawRequest(c, 'read', { handle: hp, view: 'authors' }), 'authors'),
      '{"alice":{"color":"#f00","name":"Alice","since":1712345678901}}')

    // Refusals come from the view, unchanged.
    const refused = await c.request('read', { handle: hp, view: 'sheet' })
    assert.equal(refused.error.code, 'invalid_op')
    const nope = await c.request('read', { handle: hp, view: 'nope' })
    assert.equal(nope.ok, false)
    assert.equal((await c.request('read', { handle: hp })).error.message, '`view` is required')
    await c.close()
  })

  test('values the daemon writes reach Yjs peers as numbers, never BigInts', async () => {
    const room = '!numbers:example.org'
    const c = await helloClient(daemon)
    const handle = (await c.request('open', { room, kind: 'sheet' })).result.handle
    c.send(`{"id":900,"op":"edit","args":{"handle":"${handle}","ops":[{"op":"put_sheet","cells":{"i":5,"now":${NOW},"real":2.0,"half":0.5,"beyond":9007199254740993,"nested":{"list":[1,2.5,${NOW}]}}}]}}`)
    const reply = JSON.parse(await rawReply(c, 900))
    assert.equal(reply.ok, true, JSON.stringify(reply))
    const peer = await connectYClient({ root: svc.url, room, kind: 'sheet', token: TOKEN })
    await peer.synced
    const cells = peer.doc.getMap('cells').toJSON()
    assert.doesNotThrow(() => JSON.stringify(cells))
    assert.deepEqual(cells, { i: 5, now: NOW, real: 2, half: 0.5, beyond: 9007199254740992, nested: { list: [1, 2.5, NOW] } })
    await peer.close()
    await c.close()
  })
})

describe('edits while the service is down', { skip: bin.skip }, () => {
  let svc, daemon, dir
  before(async () => {
    dir = mkdtempSync('/tmp/qm-readedit-')
    svc = await launchService({ token: TOKEN, state: path.join(dir, 'service.state') })
    daemon = await startDaemon({ url: svc.url, args: ['--outage-queue', '2'] })
  })
  after(async () => {
    const end = await daemon?.stop()
    await svc?.stop()
    rmSync(dir, { recursive: true, force: true })
    assert.deepEqual(end, { code: 0, signal: null })
  })

  test('"queued" during the outage, backpressure once the queue is full, delivered after the restart', async () => {
    const room = '!outage:example.org'
    const c = await helloClient(daemon)
    const handle = (await c.request('open', { room, kind: 'markdown' })).result.handle
    const append = (text) => c.request('edit', { handle, ops: [{ op: 'append', text }] })
    assert.equal((await append('before ')).result.ack, 'sent')
    await until(async () => (await svc.doc(room).text()) === 'before ', { what: 'the first write at the service' })

    await svc.kill()
    const surface = async () => (await c.request('status')).result.surfaces.find((s) => s.room === room)
    await until(async () => (await surface()).transport === 'down', { what: 'the daemon seeing the service gone' })
    assert.equal((await append('one 🔌 ')).result.ack, 'queued')
    // A batch that only deletes waits in the queue like any other write.
    assert.equal((await c.request('edit', { handle, ops: [{ op: 'replace', old: 'before ', new: '' }] })).result.ack, 'queued')
    const refused = await append('three')
    assert.deepEqual(refused.error, {
      code: 'backpressure', message: 'the upstream is down and 2 writes are queued', retry_after_ms: 1000, retryable: true
    })
    assert.equal((await surface()).pending, 2)
    assert.equal((await c.request('read', { handle, view: 'text' })).result.value, 'one 🔌 ')

    await svc.restart()
    await until(async () => (await svc.doc(room).text()) === 'one 🔌 ', { timeout: 60000, what: 'the queued writes at the service' })
    await until(async () => (await surface()).pending === 0 && (await surface()).transport === 'up', { timeout: 60000, what: 'the queue drained' })
    assert.equal((await append('three')).result.ack, 'sent')
    await until(async () => (await svc.doc(room).text()) === 'one 🔌 three', { what: 'the write after the restart' })
    await c.close()
  })
})
