// Whiteboard elements and kanban cards end to end: two agents, each on a
// daemon of its own (so each holds its own replica), and a Yjs peer of the
// collaboration service put, merge and delete records concurrently; every
// replica converges to one board, and the daemons' merge rule then judges
// writes against what the others wrote.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { isDeepStrictEqual as same } from 'node:util'
import { launchService } from '../service/launch.mjs'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from '../daemon/harness.mjs'

const bin = daemonBinary()
const NOW = 1712345678901

const rect = (id, more = {}) => ({ id, type: 'rectangle', x: 0, y: 0, width: 10, height: 10, version: 1, ...more })

// Board order: a string index first (by its bytes), then by id.
const boardOrder = (list) => [...list].sort((a, b) => {
  const ia = typeof a.index === 'string'
  const ib = typeof b.index === 'string'
  if (ia !== ib) return ia ? -1 : 1
  if (ia && a.index !== b.index) return Buffer.compare(Buffer.from(a.index), Buffer.from(b.index))
  return Buffer.compare(Buffer.from(a.id), Buffer.from(b.id))
})

describe('board and kanban records through two daemons and a Yjs peer', { skip: bin.skip }, () => {
  let svc, first, second
  before(async () => {
    svc = await launchService({ token: TOKEN })
    first = await startDaemon({ url: svc.url })
    second = await startDaemon({ url: svc.url })
  })
  after(async () => {
    const ends = [await first?.stop(), await second?.stop()]
    await svc?.stop()
    assert.deepEqual(ends, [{ code: 0, signal: null }, { code: 0, signal: null }])
  })

  // An agent with a handle on the room's surface of that kind.
  const agent = async (daemon, room, kind) => {
    const c = await helloClient(daemon)
    const open = await c.request('open', { room, kind })
    assert.equal(open.ok, true, JSON.stringify(open))
    const handle = open.result.handle
    return {
      c,
      view: async (view) => {
        const r = await c.request('read', { handle, view })
        assert.equal(r.ok, true, JSON.stringify(r))
        return r.result.value
      },
      edit: async (ops) => {
        const r = await c.request('edit', { handle, ops })
        assert.equal(r.ok, true, JSON.stringify(r))
        return r.result.results
      },
      refused: async (ops) => (await c.request('edit', { handle, ops })).error
    }
  }

  test('elements: concurrent puts and deletes converge, then merge by version and nonce', async () => {
    const room = '!records-board:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'board', token: TOKEN })
    await peer.synced
    const elements = peer.doc.getMap('elements')
    const a = await agent(first, room, 'board')
    const b = await agent(second, room, 'board')
    peer.doc.transact(() => {
      elements.set('e1', rect('e1', { index: 'a0', versionNonce: 5, seed: 77, updated: NOW }))
      elements.set('e2', rect('e2', { index: 'a1', versionNonce: 6, seed: 78, updated: NOW }))
    })
    const ids = (list) => list.map((e) => e.id).join(',')
    await until(async () => ids(await a.view('elements')) === 'e1,e2' && ids(await b.view('elements')) === 'e1,e2',
      { what: "both daemons seeing the peer's elements", timeout: 60000 })

    // Three writers at once: each agent raises e1 to version 2, the peer to 3.
    // Whether an agent's e1 is written depends on which of the others' writes
    // reached its daemon first; the replicas converge either way.
    const [ra, rb] = await Promise.all([
      a.edit([{ op: 'put_elements', elements: [rect('e1', { index: 'a0', version: 2, x: 100 }), rect('e3', { x: 3 })] }]),
      b.edit([{ op: 'put_elements', elements: [rect('e1', { index: 'a0', version: 2, x: 200 })] },
        { op: 'delete_element', id: 'e2' }]),
      Promise.resolve().then(() => elements.set('e1', rect('e1', { index: 'a0', version: 3, versionNonce: 9, x: 300, updated: NOW })))
    ])
    assert.ok(ra[0] === 1 || ra[0] === 2, JSON.stringify(ra))
    assert.ok(rb[0] === 0 || rb[0] === 1, JSON.stringify(rb))
    assert.equal(rb[1], null)

    // One board everywhere: both daemons' views, the peer and the service.
    const converged = await until(async () => {
      const va = await a.view('elements')
      const vb = await b.view('elements')
      const fromPeer = boardOrder(Object.values(elements.toJSON()))
      const atService = boardOrder(Object.values((await svc.doc(room, 'board').json({ root: 'elements', type: 'map' })).elements ?? {}))
      return ids(va) === 'e1,e2,e3' && same(va, vb) && same(fromPeer, va) && same(atService, va) && va
    }, { timeout: 60000, what: 'one board on every replica' })
    const [e1, e2, e3] = converged
    assert.ok([100, 200, 300].includes(e1.x), JSON.stringify(e1))
    assert.deepEqual([e2.isDeleted, e2.version, e2.seed, e2.versionNonce, e2.updated], [true, 2, 78, 6, NOW])
    assert.equal(e3.x, 3)
    assert.ok(Number.isInteger(e3.updated) && e3.updated > NOW)
    assert.deepEqual((await a.view('live_elements')).map((e) => e.id), ['e1', 'e3'])

    // The merge judges against the converged element: its own version without
    // a nonce inherits the stored nonce and loses; a higher version wins.
    assert.deepEqual(await b.edit([{ op: 'put_elements', elements: [rect('e1', { index: 'a0', version: e1.version, x: -1 })] }]), [0])
    assert.deepEqual(await a.edit([{ op: 'put_elements', elements: [rect('e1', { index: 'a0', version: e1.version + 1, x: 42 })] }]), [1])
    await until(async () => (await b.view('elements'))[0].x === 42 && elements.get('e1').x === 42,
      { what: 'the winning write everywhere', timeout: 60000 })
    // A deletion of an element the other daemon created.
    assert.deepEqual(await b.edit([{ op: 'delete_element', id: 'e3' }]), [null])
    await until(async () => ids(await a.view('live_elements')) === 'e1' && elements.get('e3').isDeleted === true,
      { what: 'the deletion everywhere', timeout: 60000 })
    assert.deepEqual(await a.refused([{ op: 'delete_element', id: 'e9' }]),
      { applied: 0, code: 'invalid_op', message: "op 0: no such element on the board: 'e9'", retryable: false })
    assert.deepEqual(await a.refused([{ op: 'put_elements', elements: [{ id: 'e9' }] }]),
      { code: 'invalid_op', message: 'op 0: not a board element: [{"id": "e9"}]. Nothing was written.', retryable: false })
    await a.c.close()
    await b.c.close()
    await peer.close()
  })

  test('cards and columns: concurrent puts converge, newer rows win', async () => {
    const room = '!records-kanban:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'kanban', token: TOKEN })
    await peer.synced
    const cards = peer.doc.getMap('cards')
    const card = (id, more = {}) => ({ id, column: 'todo', order: 1, text: '', assignee: '', updated: NOW, by: 'carol', ...more })
    const a = await agent(first, room, 'kanban')
    const b = await agent(second, room, 'kanban')
    cards.set('c1', card('c1', { text: 'from the peer' }))
    await until(async () => (await a.view('cards')).c1 && (await b.view('cards')).c1, { what: "the peer's card on both daemons", timeout: 60000 })

    const column = (id, order) => ({ id, title: id.toUpperCase(), order, updated: NOW, by: 'x' })
    const [ra, rb] = await Promise.all([
      // Same time: "alice" sorts before "carol" (and "dave") and loses
      // whatever arrived first; "dave" wins over "carol".
      a.edit([{ op: 'put_cards', cards: [card('c1', { by: 'alice', text: 'alice' }), card('c2', { order: 2.0 })] },
        { op: 'put_columns', columns: [column('todo', 0)] }]),
      b.edit([{ op: 'put_cards', cards: [card('c1', { by: 'dave', text: 'dave' })] },
        { op: 'put_columns', columns: [column('done', -1), column('doing', 0.0)] }]),
      Promise.resolve().then(() => cards.set('c3', card('c3', { order: 3 })))
    ])
    assert.deepEqual(ra, [1, 1])
    assert.deepEqual(rb, [1, 2])

    const board = await until(async () => {
      const va = { cards: await a.view('cards'), columns: await a.view('columns') }
      const vb = { cards: await b.view('cards'), columns: await b.view('columns') }
      const fromPeer = cards.toJSON()
      return Object.keys(va.cards).join() === 'c1,c2,c3' && va.columns.length === 3 && same(va, vb) &&
        same(fromPeer, va.cards) && va
    }, { timeout: 60000, what: 'one kanban on every replica' })
    assert.equal(board.cards.c1.text, 'dave')
    assert.equal(board.cards.c2.order, 2)
    assert.deepEqual(board.columns.map((c) => c.id), ['done', 'doing', 'todo'])
    assert.deepEqual(peer.doc.getMap('columns').toJSON().todo, board.columns[2])

    // An older write loses against what the other daemon wrote.
    assert.deepEqual(await a.edit([{ op: 'put_cards', cards: [card('c1', { updated: NOW - 1, by: 'zed' })] }]), [0])
    assert.deepEqual(await a.edit([{ op: 'put_cards', cards: [card('c1', { updated: NOW + 5, by: 'alice', text: 'later' })] }]), [1])
    await until(async () => (await b.view('cards')).c1.text === 'later' && cards.get('c1').text === 'later',
      { what: 'the newer card everywhere', timeout: 60000 })
    await a.c.close()
    await b.c.close()
    await peer.close()
  })
})
