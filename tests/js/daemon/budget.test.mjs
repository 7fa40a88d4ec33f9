// The memory budget after a large document, end to end: once a large
// surface has been released, the memory it held goes back to the system, so
// the budget no longer releases the small surfaces opened after it.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import * as Y from 'yjs'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'

const bin = daemonBinary()

const MiB = 1024 * 1024
// Well above the daemon at rest (about 15 MiB), well below it with the large
// kanban warm.
const BUDGET_MIB = 40
const CARDS = 30000

// The daemon's resident size in bytes, from /proc.
const residentOf = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'))
  return parseInt(line.slice('VmRSS:'.length), 10) * 1024
}

describe('memory budget', { skip: bin.skip }, () => {
  let svc
  before(async () => { svc = await launchService({ token: TOKEN }) })
  after(async () => { await svc?.stop() })

  test('after a large surface is released, small surfaces stay warm under the budget', async () => {
    const big = '!budget-big:example.org'
    const doc = new Y.Doc()
    doc.transact(() => {
      const cards = doc.getMap('cards')
      for (let i = 0; i < CARDS; i++) {
        cards.set(`card-${i}`, { id: `card-${i}`, column: 'todo', order: i, text: `Card ${i}: a few words to carry`, assignee: '', updated: 1, by: 'seed' })
      }
    })
    await svc.doc(big, 'kanban').apply(Y.encodeStateAsUpdate(doc))

    const daemon = await startDaemon({ url: svc.url, args: ['--memory-budget-mb', String(BUDGET_MIB)] })
    try {
      const c = await helloClient(daemon)
      const { handle } = (await c.request('open', { room: big, kind: 'kanban' }, { timeout: 60000 })).result
      const cards = (await c.request('read', { handle, view: 'cards' }, { timeout: 60000 })).result.value
      assert.equal(Object.keys(cards).length, CARDS)
      assert.ok(residentOf(daemon.child.pid) > BUDGET_MIB * MiB, 'the large kanban takes the daemon over its budget')
      await c.request('close', { handle })

      // The tick releases it (the only surface out of use), and the memory
      // it held goes back.
      await daemon.waitForLog(`session: dropped ${big} (kanban): over the memory budget`)
      await until(() => residentOf(daemon.child.pid) <= BUDGET_MIB * MiB,
        { timeout: 60000, what: 'the resident size back under the budget' })

      const small = ['!budget-s0:example.org', '!budget-s1:example.org', '!budget-s2:example.org', '!budget-s3:example.org']
      for (const room of small) {
        const opened = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result
        await c.request('close', { handle: opened.handle })
      }
      // Two ticks go by, each marked by a session that ends (the service
      // refuses it) and is swept: the budget pass of the first ran in full
      // before the second swept.
      for (const marker of ['!budget-m0:example.org', '!budget-m1:example.org']) {
        await svc.doc(marker, 'markdown').refuse({ status: 403 })
        assert.equal((await c.request('open', { room: marker, kind: 'markdown' }, { timeout: 60000 })).error.code, 'refused')
        await daemon.waitForLog(`session: dropped ${marker} (markdown): ended`)
      }
      assert.deepEqual(daemon.err.split('\n').filter((l) => l.includes('dropped !budget-s')), [])
      for (const room of small) {
        const again = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result
        assert.equal(again.warm, true, room)
      }
      await c.close()
    } finally {
      await daemon.stop()
    }
  })
})
