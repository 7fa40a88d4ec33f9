// A service outage, end to end: the collaboration service is killed and
// restarted on the same port. A status watch sees the surface go down and
// come back up; writes of relayed Yjs clients wait in the outage queue
// (here 2 writes per surface) and reach the service after the restart; the
// write that finds the queue full ends the relay with 1013, over protocol 1
// and in frames mode.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'
import { LocalYClient } from './ylocal.mjs'

const bin = daemonBinary()

describe('daemon across a service outage', { skip: bin.skip }, () => {
  let svc, daemon
  before(async () => {
    svc = await launchService({ token: TOKEN })
    daemon = await startDaemon({ url: svc.url, args: ['--outage-queue', '2'] })
  })
  after(async () => {
    const end = await daemon?.stop()
    await svc?.stop()
    assert.deepEqual(end, { code: 0, signal: null })
  })

  test('surface.status down and up with "queued"; writes queue, then 1013 once the queue is full', async () => {
    const rooms = { one: '!outage-p1:example.org', frames: '!outage-frames:example.org' }
    const watcher = await helloClient(daemon)
    const subs = {}
    for (const [name, room] of Object.entries(rooms)) {
      const opened = await watcher.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
      subs[name] = (await watcher.request('watch', { handle: opened.result.handle, events: ['status'] })).result.sub
    }
    const clients = {
      one: await LocalYClient.protocolOne(daemon, { room: rooms.one }),
      frames: await LocalYClient.frames(daemon, { room: rooms.frames })
    }

    await svc.kill()
    const down = [await watcher.nextEvent(), await watcher.nextEvent()].sort((a, b) => a.sub - b.sub)
    assert.deepEqual(down, [subs.one, subs.frames].sort((a, b) => a - b).map((sub) => ({
      event: 'surface.status', handle: sub === subs.one ? 'h1' : 'h2', queued: 0, state: 'down', sub
    })))

    // Two writes per surface wait for the service; the third is refused.
    for (const name of ['one', 'frames']) {
      const text = clients[name].doc.getText('markdown')
      text.insert(0, `${name} a;`)
      text.insert(text.length, ` ${name} b;`)
    }
    const pending = async () => {
      const surfaces = (await watcher.request('status')).result.surfaces
      return Object.fromEntries(surfaces.map((s) => [s.room, [s.transport, s.pending]]))
    }
    await until(async () => {
      const now = await pending()
      return now[rooms.one]?.[1] === 2 && now[rooms.frames]?.[1] === 2
    }, { what: 'two pending writes per surface' })
    assert.deepEqual(await pending(), { [rooms.one]: ['down', 2], [rooms.frames]: ['down', 2] })
    for (const name of ['one', 'frames']) clients[name].doc.getText('markdown').insert(0, 'refused;')
    assert.deepEqual(await clients.one.client.closed, { code: 1013, reason: 'the warm session cannot hold more writes' })
    assert.deepEqual(await clients.frames.client.closed, { code: 1013, reason: 'the warm session cannot hold more writes' })

    // Back up: the queued writes reach the service, the watch says so.
    await svc.restart()
    const up = [await watcher.nextEvent({ timeout: 60000 }), await watcher.nextEvent({ timeout: 60000 })]
    for (const event of up) {
      assert.deepEqual(Object.keys(event), ['event', 'handle', 'queued', 'state', 'sub'])
      assert.equal(event.state, 'up')
      assert.equal(typeof event.queued, 'number')
    }
    assert.deepEqual(up.map((e) => e.sub).sort(), [subs.one, subs.frames].sort())
    for (const [name, room] of Object.entries(rooms)) {
      await until(async () => (await svc.doc(room).text()) === `${name} a; ${name} b;`, { what: `the queued writes of ${name} at the service` })
    }
    assert.deepEqual(await pending(), { [rooms.one]: ['up', 0], [rooms.frames]: ['up', 0] })

    // The relays take writes again on a new connection.
    const again = await LocalYClient.protocolOne(daemon, { room: rooms.one })
    assert.equal(again.text(), 'one a; one b;')
    again.doc.getText('markdown').insert(0, '!')
    await until(async () => (await svc.doc(rooms.one).text()) === '!one a; one b;')
    await again.close()
    await watcher.close()
  })
})
