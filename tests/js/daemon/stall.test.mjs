// A client that stops reading, end to end: it keeps asking for a 1 MiB
// document and never reads the replies. What the daemon holds for it stays
// bounded (its queue stops at 8 MiB instead of 80 replies), another client
// on the same room keeps being served (requests and watch events) while it
// is stalled, and once it has read nothing for the stall limit with its
// queue full it is closed with 1008; reading again, it finds that Close after
// what was already on its way.

import { test, describe } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { daemonBinary, helloClient, withServiceAndDaemon } from './harness.mjs'

const bin = daemonBinary()

const residentBytes = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'))
  return Number(line.split(/\s+/)[1]) * 1024
}

describe('a client that stops reading', { skip: bin.skip }, () => {
  let daemon
  withServiceAndDaemon((s, d) => { daemon = d })

  test('holds bounded memory, slows nobody else and is closed with 1008', { timeout: 180000 }, async () => {
    const room = '!stalled-reader:example.org'
    const other = await helloClient(daemon)
    const handle = (await other.request('open', { room, kind: 'markdown' })).result.handle
    const line = 'All work and no play makes a dull daemon; '.repeat(24) + '\n'
    const appended = await other.request('edit', { handle, ops: [{ op: 'append', text: line.repeat(1024) }] }, { timeout: 60000 })
    assert.equal(appended.ok, true, JSON.stringify(appended))
    const sub = (await other.request('watch', { handle, events: ['changed'] })).result.sub

    const stalled = await helloClient(daemon)
    const stalledHandle = (await stalled.request('open', { room, kind: 'markdown' })).result.handle
    assert.equal((await stalled.request('watch', { handle: stalledHandle, events: ['changed'] })).ok, true)
    const before = residentBytes(daemon.child.pid)
    stalled.ws._socket.pause()
    for (let i = 0; i < 150; i++) stalled.sendRequest('read', { handle: stalledHandle, view: 'text' })

    // Meanwhile the other client edits, reads and gets its events.
    let slowest = 0
    for (let i = 0; i < 20; i++) {
      const start = Date.now()
      const edit = await other.request('edit', { handle, ops: [{ op: 'append', text: `${i}` }] })
      assert.equal(edit.ok, true, JSON.stringify(edit))
      const read = await other.request('read', { handle, view: 'text' }, { timeout: 60000 })
      assert.ok(read.result.value.endsWith(`${i}`))
      const event = await other.nextEvent()
      assert.equal(event.sub, sub)
      slowest = Math.max(slowest, Date.now() - start)
    }
    // All of it while the stalled client was still held, not after it was
    // closed (a client stuck behind it would be served only then).
    assert.ok(!daemon.err.includes('with its queue full; closing it'), 'the other client was served only once the stalled one was closed')

    await daemon.waitForLog('ipc: a client read nothing for 10000 ms with its queue full; closing it')
    const grown = residentBytes(daemon.child.pid) - before
    console.error(`the stalled client cost the daemon ${(grown / 1e6).toFixed(1)} MB of resident memory; ` +
      `the other client's slowest round: ${slowest} ms`)
    // 150 replies of about 1 MB each, unbounded, would hold over 100 MB.
    assert.ok(grown < 48e6, `resident memory grew by ${grown} bytes`)

    stalled.ws._socket.resume()
    assert.deepEqual(await stalled.closed, { code: 1008, reason: 'the client is not reading its messages' })
    const after = await other.request('read', { handle, view: 'text' }, { timeout: 60000 })
    assert.equal(after.ok, true)
    await other.close()
  })
})
