// Writes the daemon answered are not lost when it stops while the
// collaboration service is unreachable: a daemon stopped (SIGTERM, SIGINT,
// idle exit) or killed (SIGKILL) with writes waiting for the service keeps
// them in its workspace, and the next daemon on that workspace sends them
// once the surface is open again. Every answered write reaches the service
// exactly once.

import { test, describe } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import path from 'node:path'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'

const bin = daemonBinary()

const stopped = { code: 0, signal: null }
const cases = [
  { how: 'SIGTERM', end: stopped },
  { how: 'SIGINT', end: stopped },
  // The surface is released as idle once its client leaves, then the daemon
  // exits for want of clients.
  { how: 'idle exit', args: ['--idle-seconds', '0', '--idle-exit', '1'], end: stopped },
  { how: 'SIGKILL', end: { code: null, signal: 'SIGKILL' } }
]

describe('writes kept over a stop while the service is down', { skip: bin.skip }, () => {
  for (const { how, args = [], end } of cases) {
    test(`${how}: every answered write arrives once after both come back`, async () => {
      const scratch = mkdtempSync('/tmp/qm-kept-')
      // The service keeps its documents over its own restart.
      const svc = await launchService({ token: TOKEN, state: path.join(scratch, 'service.log') })
      const room = `!kept-${how.toLowerCase().replace(' ', '-')}:example.org`
      let daemon = await startDaemon({ url: svc.url, args })
      const root = daemon.root
      try {
        let c = await helloClient(daemon)
        const h = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result.handle
        const answered = []
        const write = async (i) => {
          const reply = await c.request('edit', { handle: h, ops: [{ op: 'append', text: `<${i}>` }] })
          assert.equal(reply.ok, true, JSON.stringify(reply))
          answered.push({ i, ack: reply.result.ack })
        }
        let i = 0
        for (; i < 5; i++) await write(i)
        await svc.kill()
        // Some writes may still be answered "sent" before the link is seen
        // to be gone; then they wait in the outage queue.
        while (answered.filter((a) => a.ack === 'queued').length < 5) await write(i++)
        assert.ok(answered.some((a) => a.ack === 'sent'))

        await c.close()
        if (how !== 'idle exit') daemon.signal(how)
        assert.deepEqual(await daemon.exited, end)
        if (how !== 'SIGKILL') assert.match(daemon.err, /quillmered: kept the unsent changes of 1 surface\(s\) in /)
        const unsent = path.join(root, 'ws', 'state', 'unsent')
        assert.equal(readdirSync(unsent).filter((n) => n.endsWith('.unsent')).length, 1)

        await svc.restart()
        daemon = await startDaemon({ url: svc.url, root })
        await daemon.waitForLog('quillmered: 1 surface(s) have changes kept by an earlier run; sending them')
        // No client opens the surface: the daemon sends it on its own.
        await daemon.waitForLog('quillmered: sent the kept changes of 1 surface(s); 0 still waiting')
        const expected = answered.map((a) => `<${a.i}>`).join('')
        assert.equal(await svc.doc(room).text(), expected)
        await until(() => readdirSync(unsent).filter((n) => n.endsWith('.unsent')).length === 0,
          { what: 'the kept file removed once the service holds its changes' })

        c = await helloClient(daemon)
        const reopened = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
        assert.equal(reopened.ok, true, JSON.stringify(reopened))
        const read = await c.request('read', { handle: reopened.result.handle, view: 'text' })
        assert.equal(read.result.value, expected)
        await c.close()
        assert.deepEqual(await daemon.stop(), { code: 0, signal: null })
        assert.doesNotMatch(daemon.err, /kept the unsent changes/)
      } finally {
        daemon.cleanup()
        await svc.stop()
        rmSync(scratch, { recursive: true, force: true })
      }
    })
  }
})

describe('kept writes with the service up, and kept files that cannot be used', { skip: bin.skip }, () => {
  test('a stop with the service up sends what it answered and keeps nothing', async () => {
    const svc = await launchService({ token: TOKEN })
    const daemon = await startDaemon({ url: svc.url })
    const room = '!kept-up:example.org'
    try {
      const c = await helloClient(daemon)
      const h = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result.handle
      let expected = ''
      const pending = []
      for (let i = 0; i < 40; i++) {
        expected += `<${i}>`
        pending.push(c.request('edit', { handle: h, ops: [{ op: 'append', text: `<${i}>` }] }))
      }
      for (const reply of await Promise.all(pending)) assert.equal(reply.ok, true, JSON.stringify(reply))
      daemon.signal('SIGTERM')
      assert.deepEqual(await daemon.exited, { code: 0, signal: null })
      assert.doesNotMatch(daemon.err, /kept the unsent changes/)
      assert.equal(await svc.doc(room).text(), expected)
    } finally {
      daemon.cleanup()
      await svc.stop()
    }
  })

  test('each file that cannot be used is named, set aside and counted', async () => {
    const svc = await launchService({ token: TOKEN })
    const root = mkdtempSync('/tmp/qmd-')
    const unsent = path.join(root, 'ws', 'state', 'unsent')
    mkdirSync(unsent, { recursive: true, mode: 0o700 })
    writeFileSync(path.join(unsent, '00000000000000aa.unsent'), Buffer.from('qm-unsent 1\n\x05ab'))
    writeFileSync(path.join(unsent, '00000000000000bb.unsent'), randomBytes(512))
    symlinkSync('/etc/hostname', path.join(unsent, '00000000000000cc.unsent'))
    const daemon = await startDaemon({ url: svc.url, root })
    try {
      await daemon.waitForLog('quillmered: 3 kept file(s) could not be read')
      for (const name of ['aa', 'bb', 'cc']) {
        const file = path.join(unsent, `00000000000000${name}.unsent`)
        assert.match(daemon.err, new RegExp(`quillmered: cannot use the kept file ${file}: .*; set aside as ${file}\\.bad`))
      }
      assert.deepEqual(readdirSync(unsent).sort(),
        ['00000000000000aa.unsent.bad', '00000000000000bb.unsent.bad', '00000000000000cc.unsent.bad'])
      assert.doesNotMatch(daemon.err, /have changes kept by an earlier run/)
      assert.deepEqual(await daemon.stop(), { code: 0, signal: null })
    } finally {
      daemon.cleanup()
      await svc.stop()
    }
  })

  test('a write that cannot be kept on disk is refused, and a stop that cannot keep says so', async () => {
    const svc = await launchService({ token: TOKEN })
    const root = mkdtempSync('/tmp/qmd-')
    // The store's folder is a file: nothing can be kept.
    mkdirSync(path.join(root, 'ws', 'state'), { recursive: true, mode: 0o700 })
    writeFileSync(path.join(root, 'ws', 'state', 'unsent'), 'not a folder')
    const daemon = await startDaemon({ url: svc.url, root })
    const room = '!kept-nowhere:example.org'
    try {
      const c = await helloClient(daemon)
      const h = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result.handle
      const first = await c.request('edit', { handle: h, ops: [{ op: 'append', text: 'a' }] })
      assert.equal(first.result.ack, 'sent', JSON.stringify(first))
      // A service that answers nothing more: this write is sent and never
      // confirmed, so the stop has something it cannot keep, however soon
      // the link sees the service go.
      await svc.doc(room).mute(true)
      const unconfirmed = await c.request('edit', { handle: h, ops: [{ op: 'append', text: 'b' }] })
      assert.equal(unconfirmed.result.ack, 'sent', JSON.stringify(unconfirmed))
      await svc.kill()
      let refused
      for (let i = 0; !refused; i++) {
        const reply = await c.request('edit', { handle: h, ops: [{ op: 'append', text: `<${i}>` }] })
        if (reply.ok) assert.equal(reply.result.ack, 'sent', JSON.stringify(reply))
        else refused = reply
      }
      assert.equal(refused.error.code, 'unavailable', JSON.stringify(refused))
      assert.equal(refused.error.retry_after_ms, 1000)
      assert.match(refused.error.message, /^the upstream is down and the write cannot be kept on disk in .*; nothing was written$/)
      await c.close()
      daemon.signal('SIGTERM')
      assert.deepEqual(await daemon.exited, { code: 0, signal: null })
      assert.match(daemon.err, /quillmered: could not keep the unsent changes of 1 surface\(s\)/)
      assert.doesNotMatch(daemon.err, /kept the unsent changes of/)
    } finally {
      daemon.cleanup()
      await svc.stop()
    }
  })

  test('a surface the warm cap releases during an outage sends its writes once the service is back', async () => {
    const scratch = mkdtempSync('/tmp/qm-kept-')
    const svc = await launchService({ token: TOKEN, state: path.join(scratch, 'service.log') })
    const daemon = await startDaemon({ url: svc.url, args: ['--cap', '1', '--warm-timeout', '2'] })
    const room = '!kept-capped:example.org'
    try {
      const c = await helloClient(daemon)
      // The short warm-up limit is for the open below that cannot sync; a
      // busy machine may need more than one try at this one.
      let opened
      while (!opened?.ok) opened = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
      const h = opened.result.handle
      await svc.kill()
      let expected = ''
      let queued = 0
      for (let i = 0; queued < 5; i++) {
        const reply = await c.request('edit', { handle: h, ops: [{ op: 'append', text: `<${i}>` }] })
        assert.equal(reply.ok, true, JSON.stringify(reply))
        expected += `<${i}>`
        if (reply.result.ack === 'queued') queued++
      }
      await c.request('close', { handle: h })
      // Another surface takes the only warm place; it cannot sync now.
      const other = await c.request('open', { room: '!kept-other:example.org', kind: 'markdown' })
      assert.equal(other.ok, false)
      await daemon.waitForLog(`session: dropped ${room} (markdown): capped`)
      await svc.restart()
      await daemon.waitForLog('quillmered: sent the kept changes of 1 surface(s)', 120000)
      assert.equal(await svc.doc(room).text(), expected)
      await c.close()
      assert.deepEqual(await daemon.stop(), { code: 0, signal: null })
    } finally {
      daemon.cleanup()
      await svc.stop()
      rmSync(scratch, { recursive: true, force: true })
    }
  })
})
