// Clients that keep their own Yjs copy of a surface, end to end: over
// protocol 1 and over a protocol 2 connection in frames mode, a Yjs client
// (yjs + y-protocols) converges with the collaboration service through the
// daemon in both directions, its awareness reaches the service and the other
// local clients and is withdrawn when it leaves; the op "frames" and its
// refusals; the end of a relay whose surface ends.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { launchService } from '../service/launch.mjs'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'
import { LocalYClient } from './ylocal.mjs'

const bin = daemonBinary()

const MODES = [
  { name: 'protocol 1', connect: (daemon, opts) => LocalYClient.protocolOne(daemon, opts) },
  { name: 'frames mode', connect: (daemon, opts) => LocalYClient.frames(daemon, opts) }
]

describe('daemon relay of Yjs messages', { skip: bin.skip }, () => {
  let svc, daemon
  before(async () => {
    svc = await launchService({ token: TOKEN })
    // A short warm-up limit: one test leaves an open waiting on a surface
    // that never syncs.
    daemon = await startDaemon({ url: svc.url, args: ['--warm-timeout', '1'] })
  })
  after(async () => {
    const end = await daemon?.stop()
    await svc?.stop()
    assert.deepEqual(end, { code: 0, signal: null })
  })

  for (const mode of MODES) {
    test(`${mode.name}: a Yjs client converges with the service and the other clients, both ways`, async () => {
      const room = `!converge-${mode.name.replace(/ /g, '-')}:example.org`
      await svc.doc(room).insert('markdown', 0, 'first line\n')
      const local = await mode.connect(daemon, { room })
      assert.equal(local.text(), 'first line\n')
      const direct = await connectYClient({ root: svc.url, room, token: TOKEN })
      await direct.synced
      // A second local client, over the other way of relaying.
      const other = await MODES.find((m) => m !== mode).connect(daemon, { room })

      // Local edits (text and a map) reach the service, its clients and the other local client.
      local.doc.transact(() => {
        local.doc.getText('markdown').insert(0, 'local: ')
        local.doc.getMap('meta').set('by', 'local')
      })
      await until(async () => (await svc.doc(room).text()) === 'local: first line\n', { what: 'the local edit at the service' })
      await until(() => direct.text() === 'local: first line\n', { what: 'the local edit at a service client' })
      await other.until(() => other.text() === 'local: first line\n' && other.doc.getMap('meta').get('by') === 'local')

      // Edits of the service's clients reach the local client.
      direct.doc.getText('markdown').insert(direct.text().length, 'typed at the service\n')
      await svc.doc(room).insert('markdown', 0, '# ')
      const expected = '# local: first line\ntyped at the service\n'
      await local.until(() => local.text() === expected, { what: `the service edits locally (have ${JSON.stringify(local.text())})` })
      await other.until(() => other.text() === expected)

      // Concurrent edits on every side end in one state everywhere.
      local.doc.getText('markdown').insert(0, 'A')
      other.doc.getText('markdown').insert(0, 'B')
      direct.doc.getText('markdown').insert(0, 'C')
      await until(async () => {
        const service = await svc.doc(room).update()
        const at = new Y.Doc()
        Y.applyUpdate(at, service)
        const texts = [at.getText('markdown').toString(), local.text(), other.text(), direct.text()]
        return texts.every((t) => t === texts[0] && t.length === expected.length + 3)
      }, { what: 'one state everywhere' })

      await other.close()
      await local.close()
      await direct.close()
    })

    test(`${mode.name}: awareness reaches the service and the other clients, and is withdrawn on leave`, async () => {
      const room = `!aware-${mode.name.replace(/ /g, '-')}:example.org`
      const local = await mode.connect(daemon, { room })
      const watcher = await LocalYClient.protocolOne(daemon, { room })
      const direct = await connectYClient({ root: svc.url, room, token: TOKEN })
      await direct.synced
      const id = local.doc.clientID

      local.setPresence({ user: { name: 'Lo', color: '#123456' } })
      await until(async () => (await svc.doc(room).awareness()).some((s) => s.clientId === id && s.state?.user?.name === 'Lo'),
        { what: 'the local presence at the service' })
      await watcher.until(() => watcher.peers().get(id)?.user?.name === 'Lo')
      await until(() => direct.awareness.getStates().get(id)?.user?.name === 'Lo', { what: 'the presence at a service client' })

      // Leaving withdraws it everywhere, without the client saying so.
      local.client.terminate()
      await until(async () => !(await svc.doc(room).awareness()).some((s) => s.clientId === id),
        { what: 'the presence withdrawn at the service' })
      await watcher.until(() => !watcher.peers().has(id))
      await until(() => !direct.awareness.getStates().has(id), { what: 'the presence withdrawn at a service client' })

      await watcher.close()
      await direct.close()
    })
  }

  test('protocol 1: the welcome, and text frames that get no answer', async () => {
    const room = '!p1-text:example.org'
    const y = await LocalYClient.protocolOne(daemon, { room })
    assert.deepEqual(y.welcome, { host: 'api', nonce: y.welcome.nonce, ok: true, v: 1, warm: true })
    y.client.send('{"id":1,"op":"status"}')
    y.doc.getText('markdown').insert(0, 'still relaying')
    await until(async () => (await svc.doc(room).text()) === 'still relaying')
    // The service's next change comes to the client after any answer to the
    // text frame, which the daemon read before the client's own change.
    await svc.doc(room).insert('markdown', 0, '>')
    await y.until(() => y.text() === '>still relaying')
    assert.deepEqual(y.client.inbox.filter((m) => m.text !== undefined), [])
    await y.close()
  })

  test('frames: refusals, then text requests ignored once it runs', async () => {
    const room = '!frames-refusals:example.org'
    const refused = { code: 'invalid_op', message: 'frames needs exactly this one handle and nothing in flight', retryable: false }
    const c = await helloClient(daemon)
    assert.deepEqual((await c.request('frames', { handle: 'h1' })).error, { code: 'not_found', message: 'no handle h1 on this connection', retryable: false })
    assert.deepEqual((await c.request('frames', {})).error, { code: 'invalid_op', message: '`handle` is required', retryable: false })
    await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })

    // A subscription.
    const watch = await c.request('watch', { handle: 'h1', events: ['status'] })
    assert.deepEqual((await c.request('frames', { handle: 'h1' })).error, refused)
    await c.request('close', { sub: watch.result.sub })
    // Two handles.
    await c.request('open', { room, kind: 'markdown' })
    assert.deepEqual((await c.request('frames', { handle: 'h1' })).error, refused)
    await c.request('close', { handle: 'h2' })
    // Another request in flight: an open that waits for a surface that hangs.
    await svc.doc('!hanging:example.org').hang()
    // (The daemon counts a request in flight as it reads it, before the next.)
    const waiting = c.sendRequest('open', { room: '!hanging:example.org', kind: 'markdown' })
    assert.deepEqual((await c.request('frames', { handle: 'h1' })).error, refused)

    assert.equal((await c.reply(waiting, { timeout: 60000 })).ok, false)
    await svc.doc('!hanging:example.org').reset({ forget: true })
    assert.deepEqual((await c.request('frames', { handle: 'h1' })).result, { ok: true })

    // From now on text frames are not requests.
    c.send({ id: 99, op: 'status' })
    const y = new LocalYClient(c)
    await y.sync()
    // The service's next change comes after any answer to the text frame,
    // which the daemon read before the sync step 1.
    await svc.doc(room).insert('markdown', 0, '>')
    await y.until(() => y.text().startsWith('>'))
    assert.equal(c.inbox.filter((m) => m.text !== undefined).length, 0)
    await c.close()
  })

  test('a surface that ends: frames mode closes with 1013, protocol 1 without a Close frame', async () => {
    const room = '!ends:example.org'
    const framed = await LocalYClient.frames(daemon, { room })
    const one = await LocalYClient.protocolOne(daemon, { room })
    await svc.doc(room).closeNow({ code: 4403, reason: 'no longer a member' })
    assert.deepEqual(await framed.client.closed, { code: 1013, reason: 'the surface was released' })
    assert.deepEqual(await one.client.closed, { code: 1006, reason: '' })
  })
})
