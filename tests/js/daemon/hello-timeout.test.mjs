// A client that says nothing after connecting is closed with 1008 "no hello
// within the timeout" once the daemon's five-second hello timeout has
// passed (a test of its own: it waits those five seconds).

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchService } from '../service/launch.mjs'
import { Client, TOKEN, daemonBinary, startDaemon } from './harness.mjs'

const bin = daemonBinary()
let svc, daemon

before(async () => {
  if (bin.skip) return
  svc = await launchService({ token: TOKEN })
  daemon = await startDaemon({ url: svc.url })
})
after(async () => {
  await daemon?.stop()
  await svc?.stop()
})

test('silence past the hello timeout closes with 1008', { skip: bin.skip, timeout: 120000 }, async () => {
  const started = Date.now()
  const c = await Client.connect(daemon.socketPath)
  assert.deepEqual(await c.closed, { code: 1008, reason: 'no hello within the timeout' })
  const waited = Date.now() - started
  // (A connection the timeout missed would never close: the test's own
  // limit stops it.)
  assert.ok(waited >= 4900, `closed after ${waited} ms`)
  assert.equal(c.inbox.length, 0)
})
