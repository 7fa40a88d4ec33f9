// A summon by grant after a real decide: the daemon against the
// collaboration service and the loopback decide endpoint. The grant of the
// decision is claimed by index, the action names the decision's room and
// task, nothing is warmed for it; out-of-range indexes and refused bundles
// give their own errors.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchService } from '../service/launch.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon } from '../daemon/harness.mjs'
import { startDecideService } from './decide-service.mjs'

const bin = daemonBinary()

describe('summon by grant', { skip: bin.skip }, () => {
  let svc, dec, plain, pinned
  before(async () => {
    svc = await launchService({ token: TOKEN })
    dec = await startDecideService({ token: TOKEN })
    plain = await startDaemon({ url: svc.url, args: ['--decide-url', dec.url] })
    pinned = await startDaemon({ url: svc.url, args: ['--decide-url', dec.url, '--pinned-keys', `test-key=${dec.publicKey}`] })
  })
  after(async () => {
    const ends = [await plain?.stop(), await pinned?.stop()]
    await dec?.stop()
    await svc?.stop()
    for (const end of ends) assert.deepEqual(end, { code: 0, signal: null })
  })

  test('a grant of a decide becomes a summon action, and warms nothing', async () => {
    const room = '!grant:example.org'
    dec.behave({ mode: 'decide', summon: [{ mxid: '@ana:example.org', kind: 'kanban', context: 'the  sprint\nboard' }] })
    const c = await helloClient(plain)
    const decided = await c.request('decide', { task: { id: 'grant-1', room } }, { timeout: 60000 })
    assert.equal(decided.result?.source, 'cloud', JSON.stringify(decided))
    const reply = await c.request('summon', { task_ref: 'grant-1', index: 0 })
    assert.deepEqual(reply.result, {
      action: {
        body: '@ana:example.org \u2014 you\'re needed in this room\'s kanban board.\n\n> the sprint board',
        content: {
          'm.mentions': { user_ids: ['@ana:example.org'] },
          'vondel.collab.doc.summon': { context: 'the sprint board', invitee: '@ana:example.org', kind: 'kanban', room_id: room, v: 3 }
        },
        event_type: 'm.room.message',
        invitee: '@ana:example.org',
        kind: 'kanban',
        origin: 'bundle',
        room,
        task_ref: 'grant-1',
        type: 'SummonAction'
      }
    })
    const warm = (await c.request('status')).result.surfaces.filter((s) => s.room === room && s.kind === 'kanban')
    assert.deepEqual(warm, [])
    assert.deepEqual((await c.request('summon', { task_ref: 'grant-1', index: 1 })).error,
      { code: 'not_permitted', message: "the bundle for 'grant-1' grants 1 summon(s)", retryable: false })
    await c.close()
  })

  test('a refused bundle refuses its summons', async () => {
    dec.behave({ mode: 'decide', sign: true, tamper: true, summon: [{ mxid: '@ana:example.org', kind: 'board' }] })
    const c = await helloClient(pinned)
    await c.request('decide', { task: { id: 'tampered-1', room: '!tampered:example.org' } }, { timeout: 60000 })
    assert.deepEqual((await c.request('summon', { task_ref: 'tampered-1', index: 0 })).error,
      { code: 'decision_unverified', message: "the bundle for 'tampered-1' failed verification; decide again", retryable: false })
    await c.close()
  })
})
