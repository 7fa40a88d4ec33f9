// Numbers through a collaboration service that keeps a Yjs document: the
// test service re-encodes every value with lib0, which writes integers of
// 2^31 and more as floats. A daemon's numbers must read the same on every
// replica: the writing daemon, a second daemon, the writing daemon after a
// restart, a yjs peer and a ywasm (Rust port) peer. And a peer's BigInt
// stays a BigInt when the daemon writes its record back.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import * as W from 'ywasm'
import { launchService } from '../service/launch.mjs'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'

const bin = daemonBinary()

// Sends a request written as raw JSON text and answers its reply's text.
const rawRequest = async (c, op, argsText) => {
  const id = c.nextId++
  c.send(`{"id":${id},"op":"${op}","args":${argsText}}`)
  const m = await c.take((m) => m.text !== undefined && JSON.parse(m.text).id === id, { what: `the reply to ${id}`, timeout: 60000 })
  assert.equal(JSON.parse(m.text).ok, true, m.text)
  return m.text
}

// The raw text of a read's "value": JSON.parse would turn 3.0 into 3.
const rawValue = async (c, argsText) => {
  const text = await rawRequest(c, 'read', argsText)
  return text.slice(text.indexOf('"value":') + '"value":'.length, text.lastIndexOf(',"view":'))
}

const hasBigInt = (value) => typeof value === 'bigint' ||
  (value !== null && typeof value === 'object' && Object.values(value).some(hasBigInt))

describe('numbers through a Yjs service, on every replica', { skip: bin.skip }, () => {
  let svc
  const daemons = []
  before(async () => { svc = await launchService({ token: TOKEN }) })
  after(async () => {
    const ends = []
    for (const d of daemons) ends.push(await d.stop())
    await svc?.stop()
    for (const end of ends) assert.deepEqual(end, { code: 0, signal: null })
  })
  const daemon = async () => {
    const d = await startDaemon({ url: svc.url })
    daemons.push(d)
    return d
  }
  const open = async (d, room, kind) => {
    const c = await helloClient(d)
    const r = await c.request('open', { room, kind }, { timeout: 60000 })
    assert.equal(r.ok, true, JSON.stringify(r))
    return { c, handle: r.result.handle }
  }
  const sheetOf = ({ c, handle }) => rawValue(c, `{"handle":"${handle}","view":"sheet"}`)

  test('integers and reals read alike on two daemons, after a restart, and in yjs and ywasm', async () => {
    const room = '!numbers:example.org'
    const first = await daemon()
    const a = await open(first, room, 'sheet')
    // Written as raw text so that the reals keep their points.
    const cells = '{"int":5,"big31":3000000000,"ts":1797463484836,"neg31":-2147483648,"small31":2147483647,' +
      '"real3":3.0,"realBig":3000000000.0,"half":0.5,"beyond":9007199254740995,"edge":9007199254740993,' +
      '"nested":{"list":[3000000000,3.0,-3000000000]}}'
    await rawRequest(a.c, 'edit', `{"handle":"${a.handle}","ops":[{"op":"put_sheet","cells":${cells}}]}`)
    // Integers stay integers (from 2^31 to 2^53 too), reals below 2^31 stay
    // reals, a whole real from 2^31 up is the integer every replica reads,
    // and beyond 2^53 only a real holds the number.
    const want = '{"cells":{"beyond":9007199254740996.0,"big31":3000000000,"edge":9007199254740992,"half":0.5,' +
      '"int":5,"neg31":-2147483648,"nested":{"list":[3000000000,3.0,-3000000000]},"real3":3.0,' +
      '"realBig":3000000000,"small31":2147483647,"ts":1797463484836},"cols":{},"rows":{}}'
    assert.equal(await sheetOf(a), want)

    // A yjs peer of the service reads numbers, never BigInts.
    const peer = await connectYClient({ root: svc.url, room, kind: 'sheet', token: TOKEN })
    await peer.synced
    const map = peer.doc.getMap('cells')
    await until(() => map.has('ts'), { what: "the daemon's cells at the yjs peer", timeout: 60000 })
    const js = map.toJSON()
    assert.equal(hasBigInt(js), false)
    assert.deepEqual(js, {
      int: 5, big31: 3000000000, ts: 1797463484836, neg31: -2147483648, small31: 2147483647, real3: 3,
      realBig: 3000000000, half: 0.5, beyond: 9007199254740996, edge: 9007199254740992,
      nested: { list: [3000000000, 3, -3000000000] }
    })
    // The Rust port reads the service's bytes the same way.
    const port = new W.YDoc({ clientID: 71 })
    W.applyUpdate(port, Y.encodeStateAsUpdate(peer.doc), null)
    assert.deepEqual(port.getMap('cells').toJson(undefined), js)

    // What the peers write reads as what they meant: JavaScript's integers
    // from 2^31 up arrive as floats, the port's as varints.
    map.set('js', { ts: 1712345678901, neg: -3000000000, three: 3, real: 3.5 })
    port.getMap('cells').set('wasm', { ts: 1712345678901, n: 7, r: 0.25 }, undefined)
    Y.applyUpdate(peer.doc, W.encodeStateAsUpdate(port, Y.encodeStateVector(peer.doc)))
    const withPeers = want.replace('"int":5,', '"int":5,"js":{"neg":-3000000000,"real":3.5,"three":3,"ts":1712345678901},')
      .replace('"ts":1797463484836}', '"ts":1797463484836,"wasm":{"n":7,"r":0.25,"ts":1712345678901}}')
    await until(async () => (await sheetOf(a)) === withPeers, { what: "the peers' cells at the first daemon", timeout: 60000 })

    // A second daemon, and the first after a restart, sync from the service
    // and read every integer the same. JavaScript holds no 3.0: the service
    // writes a whole real below 2^31 back as the integer it holds.
    const synced = withPeers.replace('"real3":3.0', '"real3":3').replace('[3000000000,3.0,', '[3000000000,3,')
    const second = await daemon()
    assert.equal(await sheetOf(await open(second, room, 'sheet')), synced)
    await a.c.close()
    await first.stop()
    daemons.splice(daemons.indexOf(first), 1)
    const restarted = await daemon()
    assert.equal(await sheetOf(await open(restarted, room, 'sheet')), synced)
    await peer.close()
  })

  test("a rewritten record keeps a peer's BigInts", async () => {
    const room = '!bigints:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'composer', token: TOKEN })
    await peer.synced
    const posts = peer.doc.getMap('posts')
    posts.set('p1', { type: 'x_post', schema: 1, created: 1712345678901, n: 5n, nested: { one: 1n }, seed: 2n ** 60n + 1n })
    const d = daemons[0] ?? await daemon()
    const { c, handle } = await open(d, room, 'composer')
    await until(async () => {
      const r = await c.request('read', { handle, view: 'posts' })
      return r.ok && r.result.value.length === 1
    }, { what: "the peer's post at the daemon", timeout: 60000 })
    const r = await c.request('edit', { handle, ops: [{ op: 'set_status', post_id: 'p1', status: 'sent', at: 1712345678999 }] })
    assert.equal(r.ok, true, JSON.stringify(r))
    await until(() => posts.get('p1').status === 'sent', { what: 'the rewritten post at the peer', timeout: 60000 })
    const post = posts.get('p1')
    assert.equal(post.n, 5n)
    assert.equal(post.nested.one, 1n)
    assert.equal(post.seed, 2n ** 60n + 1n)
    assert.equal(post.created, 1712345678901)
    assert.equal(post.status_at, 1712345678999)
    await c.close()
    await peer.close()
  })
})
