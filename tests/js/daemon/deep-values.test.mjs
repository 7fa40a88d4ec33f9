// Deeply nested values from a collaborator, end to end. A Yjs peer writes
// values 512 to 5,000 levels deep (yjs writes and reads such values) into a
// text surface's document, an HTML page's state map and a sheet's cells,
// before the daemon opens the surface and while it is warm: the daemon takes
// them like any other update, reads show them, later remote edits arrive and
// the agent's writes land where they belong. Chains of 30,000 nested maps
// or arrays are shown whole, and go when the peer deletes them. An update the daemon truly
// cannot apply (a value past its depth limit, sent raw) is never passed off
// as a synced state: the surface goes down, says it is incomplete, refuses
// writes with a clear error, and resyncs.

import { test, describe } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import * as syncProtocol from 'y-protocols/sync'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, until, withServiceAndDaemon } from './harness.mjs'

const bin = daemonBinary()

// {k: {k: ... 'bottom' ...}} or [[... 'bottom' ...]], `depth` levels.
const nested = (depth, shape) => {
  let v = 'bottom'
  for (let i = 0; i < depth; i++) v = shape === 'array' ? [i, v] : { k: v, i }
  return v
}
// Walks a value `nested` made (without recursion, as deep as it goes):
// answers its depth, or -1 when a level is not what `nested` writes.
const depthOf = (v, shape) => {
  let d = 0
  let next = null // the index the next level must carry (they count down to 0)
  while (v !== null && typeof v === 'object') {
    const ok = shape === 'array'
      ? Array.isArray(v) && v.length === 2
      : !Array.isArray(v) && Object.keys(v).length === 2
    const i = ok ? (shape === 'array' ? v[0] : v.i) : -1
    if (!ok || (next !== null && i !== next)) return -1
    next = i - 1
    v = shape === 'array' ? v[1] : v.k
    d++
  }
  return v === 'bottom' && (next === null || next === -1) ? d : -1
}

const DEPTHS = [512, 1000, 5000]

describe('deeply nested values from a collaborator', { skip: bin.skip }, () => {
  let svc, daemon
  // The test service reads these values with yjs, inside a deeper call
  // stack than a plain script has.
  withServiceAndDaemon((s, d) => { svc = s; daemon = d }, { service: { stackKiB: 4000 } })

  test('a text surface stays in sync around deep map values (before the open and while warm)', async () => {
    const c = await helloClient(daemon)
    for (const depth of DEPTHS) {
      const room = `!deep-text-${depth}:example.org`
      const peer = await connectYClient({ root: svc.url, room, token: TOKEN })
      await peer.synced
      peer.doc.transact(() => {
        peer.doc.getText('markdown').insert(0, 'hello ')
        peer.doc.getMap('extra').set('deep', nested(depth, 'object'))
      })
      await until(async () => (await svc.doc(room).text()) === 'hello ', { what: 'the peer text at the service' })
      const opened = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
      assert.equal(opened.ok, true, JSON.stringify(opened))
      const h = opened.result.handle
      const read = async () => (await c.request('read', { handle: h, view: 'text' })).result.value
      assert.equal(await read(), 'hello ', `depth ${depth}`)

      // While warm: another deep value, then plain text after it.
      peer.doc.getMap('extra').set('deeper', nested(depth, 'array'))
      peer.doc.getText('markdown').insert(6, 'world')
      await until(async () => (await read()) === 'hello world', { what: `the later remote edit (depth ${depth})` })

      const edit = await c.request('edit', { handle: h, ops: [{ op: 'append', text: '!' }] })
      assert.equal(edit.ok, true, JSON.stringify(edit))
      await until(async () => (await svc.doc(room).text()) === 'hello world!', { what: `the agent's append at the service (depth ${depth})` })
      await until(() => peer.doc.getText('markdown').toString() === 'hello world!', { what: 'the append at the peer' })
      const status = (await c.request('status')).result.surfaces.find((s) => s.room === room)
      assert.equal(status.transport, 'up')
      assert.equal(status.incomplete, undefined)
      await peer.close()
    }
    await c.close()
  })

  test('map and sheet surfaces show deep values that arrive before the open and while warm', async () => {
    const c = await helloClient(daemon)
    const surfaces = [
      { kind: 'html', root: 'state', view: 'app_state', pick: (v, key) => v[key] },
      { kind: 'sheet', root: 'cells', view: 'sheet', pick: (v, key) => v.cells[key] }
    ]
    for (const { kind, root, view, pick } of surfaces) {
      for (const depth of DEPTHS) {
        const room = `!deep-${kind}-${depth}:example.org`
        const peer = await connectYClient({ root: svc.url, room, kind, token: TOKEN })
        await peer.synced
        peer.doc.getMap(root).set('early', nested(depth, 'object'))
        await until(async () => {
          const doc = new Y.Doc()
          Y.applyUpdate(doc, await svc.doc(room, kind).update())
          return doc.getMap(root).has('early')
        }, { what: 'the early value at the service' })
        const h = (await c.request('open', { room, kind }, { timeout: 60000 })).result.handle
        const read = async () => (await c.request('read', { handle: h, view })).result.value
        assert.equal(depthOf(pick(await read(), 'early'), 'object'), depth, `${kind} depth ${depth}`)

        peer.doc.getMap(root).set('late', nested(depth, 'array'))
        peer.doc.getMap(root).set('after', 1)
        await until(async () => pick(await read(), 'after') === 1, { what: `the value after the deep one (${kind}, ${depth})` })
        const value = await read()
        assert.equal(depthOf(pick(value, 'late'), 'array'), depth)
        await peer.close()
      }
    }
    await c.close()
  })

  test('nested shared types 30,000 deep: views show them whole, and their deletion while warm', async () => {
    const depth = 30000
    // A chain of Y.Maps ({k: {k: ... 7}}) or Y.Arrays ([[... 7]]) under root[key].
    const writeChain = (doc, root, key, shape) => doc.transact(() => {
      const make = () => shape === 'map' ? new Y.Map() : new Y.Array()
      let at = make()
      doc.getMap(root).set(key, at)
      for (let i = 1; i < depth; i++) {
        const next = make()
        if (shape === 'map') at.set('k', next); else at.push([next])
        at = next
      }
      if (shape === 'map') at.set('k', 7); else at.push([7])
    })
    // The depth of such a chain's JSON form, walked without recursion; -1
    // when a level is not what writeChain wrote.
    const chainDepth = (v, shape) => {
      let d = 0
      while (v !== 7) {
        const ok = shape === 'map'
          ? v !== null && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 1
          : Array.isArray(v) && v.length === 1
        if (!ok) return -1
        v = shape === 'map' ? v.k : v[0]
        d++
      }
      return d
    }
    const c = await helloClient(daemon)
    const surfaces = [
      { kind: 'html', root: 'state', view: 'app_state', pick: (v, key) => v[key] },
      { kind: 'sheet', root: 'cells', view: 'sheet', pick: (v, key) => v.cells[key] }
    ]
    for (const { kind, root, view, pick } of surfaces) {
      for (const shape of ['map', 'array']) {
        const room = `!deep-types-${kind}-${shape}:example.org`
        const peer = await connectYClient({ root: svc.url, room, kind, token: TOKEN })
        await peer.synced
        const h = (await c.request('open', { room, kind }, { timeout: 60000 })).result.handle
        const read = async () => (await c.request('read', { handle: h, view }, { timeout: 60000 })).result.value
        writeChain(peer.doc, root, 'deep', shape)
        peer.doc.getMap(root).set('after', 1)
        await until(async () => pick(await read(), 'after') === 1, { what: `the value after the chain (${kind}, ${shape})` })
        assert.equal(chainDepth(pick(await read(), 'deep'), shape), depth, `${kind} ${shape}`)

        // The peer deletes every item it wrote: the daemon deletes the
        // chain level by level and collects it. (Written by hand and sent
        // once the peer is gone: yjs itself recurses when it deletes or
        // collects such a chain.)
        const update = encoding.createEncoder()
        encoding.writeVarUint(update, 0) // no structs
        encoding.writeVarUint(update, 1) // deletions of one client
        encoding.writeVarUint(update, peer.doc.clientID)
        encoding.writeVarUint(update, 1)
        encoding.writeVarUint(update, 0)
        encoding.writeVarUint(update, Y.getState(peer.doc.store, peer.doc.clientID))
        await peer.close()
        const message = encoding.createEncoder()
        encoding.writeVarUint(message, 0) // a sync message
        syncProtocol.writeUpdate(message, encoding.toUint8Array(update))
        await svc.doc(room, kind).send({ bytes: encoding.toUint8Array(message) })
        await until(async () => pick(await read(), 'deep') === undefined, { what: `the chain's deletion (${kind}, ${shape})` })
        assert.equal(pick(await read(), 'after'), undefined)
        const status = (await c.request('status')).result.surfaces.find((s) => s.room === room)
        assert.equal(status.transport, 'up')
        assert.equal(status.incomplete, undefined)
      }
    }
    await c.close()
  })

  test('an update that cannot be applied: down and incomplete, writes refused, then a resync', async () => {
    const room = '!deep-unapplied:example.org'
    const c = await helloClient(daemon)
    await svc.doc(room).insert('markdown', 0, 'hello ')
    const h = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result.handle
    const sub = (await c.request('watch', { handle: h, events: ['status'] })).result.sub

    // One item whose value nests 100,001 arrays, written out by hand (no
    // JavaScript peer writes that deep): the daemon refuses to decode it.
    const depth = 100001
    const update = new Uint8Array(12 + 2 * depth + 8)
    let at = 0
    const put = (...bytes) => { for (const b of bytes) update[at++] = b }
    put(1, 1, 0xb9, 0x60, 0) // one client, one struct, client 12345, clock 0
    put(0x08, 1, 4, ...Buffer.from('deep')) // Any content under the root map "deep"
    put(1) // one value
    for (let i = 0; i < depth; i++) put(0x75, 1) // an array of one element
    put(0x7e, 0) // null at the bottom; no deletions
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 0) // a sync message
    syncProtocol.writeUpdate(encoder, update.subarray(0, at))
    // The service keeps the link from coming back until told.
    await svc.doc(room).refuse({ status: 503 })
    await svc.doc(room).send({ bytes: encoding.toUint8Array(encoder) })

    assert.deepEqual(await c.nextEvent({ timeout: 60000 }),
      { event: 'surface.status', handle: h, incomplete: true, queued: 0, state: 'down', sub })
    const refused = await c.request('edit', { handle: h, ops: [{ op: 'append', text: '!' }] })
    assert.equal(refused.ok, false)
    assert.deepEqual(refused.error, {
      code: 'not_synced',
      message: 'the surface missed an update from the service that it could not apply; it is syncing again and takes no writes until then',
      retry_after_ms: 1000,
      retryable: true
    })
    const status = (await c.request('status')).result.surfaces.find((s) => s.room === room)
    assert.equal(status.transport, 'down')
    assert.equal(status.incomplete, true)
    // Reads say that what they show may lack part of the document.
    for (const view of ['text', 'outline']) {
      const stale = await c.request('read', { handle: h, view })
      assert.equal(stale.result.incomplete, true, view)
    }
    await daemon.waitForLog(`session: ${room} (markdown) lost: an update from the service could not be applied; reconnecting in`)

    // The service lets the link back: the whole document syncs again (the
    // service never held the value), and writes land where they belong.
    await svc.doc(room).reset()
    assert.deepEqual(await c.nextEvent({ timeout: 60000 }), { event: 'surface.status', handle: h, queued: 0, state: 'up', sub })
    await svc.doc(room).insert('markdown', 6, 'world')
    await until(async () => (await c.request('read', { handle: h, view: 'text' })).result.value === 'hello world',
      { what: 'the remote edit after the resync' })
    const edit = await c.request('edit', { handle: h, ops: [{ op: 'append', text: '!' }] })
    assert.equal(edit.ok, true, JSON.stringify(edit))
    await until(async () => (await svc.doc(room).text()) === 'hello world!', { what: 'the append at the service' })
    assert.equal((await c.request('status')).result.surfaces.find((s) => s.room === room).incomplete, undefined)
    assert.equal((await c.request('read', { handle: h, view: 'text' })).result.incomplete, undefined)
    await c.close()
  })
})
