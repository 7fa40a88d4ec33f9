// The daemon's life around its clients, end to end: draining on SIGTERM,
// SIGINT and SIGHUP, an open waiting for its first sync at a stop, edits running at a stop, the teardown race (an open that completes after its client left
// must leave nothing held), idle exit, and the token never reaching the log.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { launchService } from '../service/launch.mjs'
import { Client, TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'

const bin = daemonBinary()

describe('daemon lifecycle', { skip: bin.skip }, () => {
  let svc
  before(async () => { svc = await launchService({ token: TOKEN }) })
  after(async () => { await svc?.stop() })

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} drains protocol 2 clients with "daemon.draining" and 1001, then exits 0`, async () => {
      const daemon = await startDaemon({ url: svc.url })
      try {
        const c = await helloClient(daemon)
        const idle = await helloClient(daemon)
        const room = `!drain-${signal}:example.org`
        assert.equal((await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).ok, true)
        daemon.signal(signal)
        for (const client of [c, idle]) {
          assert.deepEqual(await client.next(), { event: 'daemon.draining' })
          assert.deepEqual(await client.closed, { code: 1001, reason: 'the daemon is stopping' })
        }
        assert.deepEqual(await daemon.exited, { code: 0, signal: null })
        const lines = daemon.err.trim().split('\n')
        assert.deepEqual(lines.slice(-3), [
          'quillmered: stopping (signal)',
          `session: dropped ${room} (markdown): stopping`,
          'quillmered: stopped'
        ])
        assert.equal(existsSync(daemon.socketPath), false)
      } finally {
        await daemon.stop()
      }
    })
  }

  test('a stop while an open waits for its first sync answers the open, then closes with 1001', async () => {
    const daemon = await startDaemon({ url: svc.url })
    const room = '!stop-open:example.org'
    const doc = svc.doc(room)
    try {
      await doc.mute(true) // the surface cannot sync: the open waits
      const c = await helloClient(daemon)
      const id = c.sendRequest('open', { room, kind: 'markdown' })
      await until(async () => (await doc.stats()).accepted >= 1, { what: 'the daemon to reach the service' })
      daemon.signal('SIGTERM')
      assert.deepEqual(await c.next(), { event: 'daemon.draining' })
      assert.deepEqual(await c.next(), {
        id, ok: false, error: { code: 'unavailable', message: 'the daemon is stopping', retryable: true }
      })
      assert.deepEqual(await c.closed, { code: 1001, reason: 'the daemon is stopping' })
      assert.deepEqual(await daemon.exited, { code: 0, signal: null })
    } finally {
      await daemon.stop()
      await doc.mute(false)
    }
  })

  test('a stop while edits of a large document run answers every edit it carried out, and ends', { timeout: 180000 }, async () => {
    const daemon = await startDaemon({ url: svc.url })
    try {
      const c = await helloClient(daemon)
      const room = '!stop-edits:example.org'
      const open = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
      assert.equal(open.ok, true, JSON.stringify(open))
      const handle = open.result.handle
      // Edits of a document this large run on the offload pool, and each
      // replace looks through all of it: they take a while.
      const markers = Array.from({ length: 30 }, (_, i) => `[m${i}]`).join('')
      const seeded = await c.request('edit', { handle, ops: [{ op: 'append', text: 'x'.repeat(4 << 20) + markers }] }, { timeout: 60000 })
      assert.equal(seeded.ok, true, JSON.stringify(seeded))
      const edits = new Map()
      for (let i = 0; i < 30; i++) {
        edits.set(c.sendRequest('edit', { handle, idem: `stop-${i}`, ops: [{ op: 'replace', old: `[m${i}]`, new: `[e${i}]` }] }), i)
      }
      await new Promise((resolve) => setTimeout(resolve, 5))
      daemon.signal('SIGTERM')
      assert.deepEqual(await c.closed, { code: 1001, reason: 'the daemon is stopping' })
      assert.deepEqual(await daemon.exited, { code: 0, signal: null })

      const answered = new Set()
      for (const m of c.inbox) {
        const message = m.text ? JSON.parse(m.text) : {}
        if (edits.has(message.id)) {
          assert.equal(message.ok, true, JSON.stringify(message))
          answered.add(edits.get(message.id))
        }
      }
      // What the service holds was carried out by the daemon: each of it was
      // answered before the close.
      const text = await svc.doc(room, 'markdown').text('markdown')
      for (const [, i] of text.matchAll(/\[e(\d+)\]/g)) {
        assert.ok(answered.has(Number(i)), `edit ${i} was carried out but not answered (answered: ${[...answered]})`)
      }
      // The client was told of the stop.
      assert.deepEqual(JSON.parse(c.inbox.find((m) => m.text && JSON.parse(m.text).event)?.text ?? '{}'), { event: 'daemon.draining' })
    } finally {
      await daemon.stop()
    }
  })

  test('an open that completes after its client left releases what it acquired', async () => {
    const daemon = await startDaemon({ url: svc.url })
    try {
      const room = '!teardown:example.org'
      const doc = svc.doc(room)
      await doc.mute(true) // the surface cannot sync: the open waits
      const leaving = await helloClient(daemon)
      const id = leaving.sendRequest('open', { room, kind: 'markdown' })
      await until(async () => (await doc.stats()).accepted >= 1, { what: 'the daemon to reach the service' })
      leaving.terminate()
      await leaving.closed
      // The connection that left still counts while its open holds on (it
      // is gone only when nothing it started holds a session any more).
      const watcher = await helloClient(daemon)
      await new Promise((resolve) => setTimeout(resolve, 200))
      assert.equal((await watcher.request('status')).result.clients, 2)
      await doc.mute(false) // now the open completes, for a connection that is gone

      const surface = await until(async () => {
        const status = (await watcher.request('status')).result
        const s = status.surfaces.find((s) => s.room === room)
        return s && s.transport === 'up' && status.clients === 1 && status.metrics.opens === 1 ? s : null
      }, { timeout: 60000, what: 'the late open to complete and its connection to end' })
      assert.equal(surface.handles, 0, JSON.stringify(surface))
      assert.equal(leaving.inbox.find((m) => m.text?.includes(`"id":${id}`)), undefined)
      await watcher.close()
    } finally {
      await daemon.stop()
    }
  })

  test('idle exit: no clients and no sessions for the idle-exit time stops the daemon with 0', { timeout: 60000 }, async () => {
    const daemon = await startDaemon({ url: svc.url, args: ['--idle-exit', '1'] })
    try {
      // A connected client holds the exit off; its end is the last activity.
      const c = await Client.connect(daemon.socketPath)
      await c.hello()
      await new Promise((resolve) => setTimeout(resolve, 1200))
      assert.equal(daemon.running, true)
      await c.close()
      assert.deepEqual(await daemon.exited, { code: 0, signal: null })
      assert.match(daemon.err, /quillmered: stopping \(idle\)\nquillmered: stopped\n$/)
    } finally {
      await daemon.stop()
    }
  })
})
