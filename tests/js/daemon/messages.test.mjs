// The ops "comment" and "summon" against the real daemon and the
// collaboration service: a comment anchored on a Doc written by another
// collaborator (its positions resolved by yjs, nothing written to the
// document), replies and resolves on other surfaces, an explicit summon
// that answers only once the summoned surface is warm (seen in status), and
// the grant form's refusals. A summon by grant after a real decide is in
// tests/js/decide/summon-grant.test.mjs.

import { test, describe } from 'node:test'
import assert from 'node:assert/strict'
import * as Y from 'yjs'
import { daemonBinary, helloClient, withServiceAndDaemon } from './harness.mjs'

const bin = daemonBinary()

const invalid = (message) => ({ code: 'invalid_op', message, retryable: false })
const surfacesOf = async (c, room) =>
  (await c.request('status')).result.surfaces.filter((s) => s.room === room).map((s) => s.kind).sort()

describe('daemon comments and summons', { skip: bin.skip }, () => {
  let svc, daemon
  withServiceAndDaemon((s, d) => { svc = s; daemon = d })

  test('a comment anchors on the Doc another collaborator wrote, and writes nothing', async () => {
    const room = '!comment:example.org'
    await svc.doc(room).insert('markdown', 0, '\u{1F600} hello brave new world, brave', { clientId: 77 })
    const c = await helloClient(daemon)
    const { handle } = (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result
    const before = await svc.doc(room).stateVector()

    const reply = await c.request('comment', { handle, quote: 'brave', nth: 1, text: ' agreed ', mentions: ['@ana:example.org'] })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    const { action, anchor } = reply.result
    assert.deepEqual(Object.keys(reply.result), ['action', 'anchor'])
    assert.deepEqual(action, {
      action: 'comment',
      body: '> brave\n\n@ana:example.org agreed',
      content: { 'vondel.collab.doc.comment': { anchor, v: 1 } },
      event_type: 'm.room.message',
      room,
      type: 'CommentAction'
    })
    assert.equal(anchor.nth, 1)
    assert.equal(anchor.end, 'AQhtYXJrZG93bgA=')

    // yjs, on the service's copy, finds the second "brave" at those positions.
    const doc = new Y.Doc()
    Y.applyUpdate(doc, await svc.doc(room).update())
    const text = doc.getText('markdown')
    const at = (b64) => Y.createAbsolutePositionFromRelativePosition(Y.decodeRelativePosition(Buffer.from(b64, 'base64')), doc).index
    const str = text.toString()
    assert.equal(at(anchor.start), str.lastIndexOf('brave'))
    assert.equal(at(anchor.end), str.length)

    const refusals = [
      [{ handle, quote: 'brave', text: 'x' }, invalid('brave occurs 2 times; pass --nth 0..1 (0 is the first) or quote more of the passage')],
      [{ handle, quote: 'brave', nth: -1, text: 'x' }, invalid('--nth -1, but brave occurs 2 time(s)')],
      [{ handle, quote: 'hello', text: '  ' }, invalid('a comment needs something to say')],
      [{ handle, quote: 'x'.repeat(2001), text: 'x' }, invalid('the quote is 2001 chars; a comment anchors to at most 2000 \u2014 quote less of the passage')],
      [{ handle: 'h99', quote: 'x', text: 'x' }, { code: 'not_found', message: 'no handle h99 on this connection', retryable: false }]
    ]
    for (const [args, error] of refusals) assert.deepEqual((await c.request('comment', args)).error, error, JSON.stringify(args))
    assert.deepEqual((await svc.doc(room).stateVector()).bytes, before.bytes)
    await c.close()
  })

  test('replies and resolves work on any surface; comments only on the Doc', async () => {
    const room = '!reply:example.org'
    const c = await helloClient(daemon)
    const { handle } = (await c.request('open', { room, kind: 'kanban' }, { timeout: 60000 })).result
    const reply = await c.request('comment', { handle, reply_to: '$root', text: 'on it', mentions: 'ab' })
    assert.deepEqual(reply.result, {
      action: {
        action: 'reply',
        body: 'a b on it',
        content: { 'm.relates_to': { event_id: '$root', rel_type: 'm.thread' } },
        event_type: 'm.room.message',
        reply_to: '$root',
        room,
        type: 'CommentAction'
      }
    })
    const resolve = await c.request('comment', { handle, resolve: ' $c1 ', resolved: [] })
    assert.deepEqual(resolve.result.action.content, { 'm.relates_to': { event_id: '$c1', rel_type: 'm.reference' }, resolved: false })
    assert.deepEqual((await c.request('comment', { handle, quote: 'x', text: 'y' })).error,
      invalid("comments are pinned to the Doc; the 'kanban' surface has none"))
    await c.close()
  })

  test('an explicit summon answers once the surface is warm, seen in status', async () => {
    const room = '!summon:example.org'
    const c = await helloClient(daemon)
    assert.deepEqual(await surfacesOf(c, room), [])
    const reply = await c.request('summon', {
      explicit: true, room, invitee: ' @ana:example.org\n', kind: 'markdown-0a1b2c3d', context: 'the  intro\nplease'
    }, { timeout: 60000 })
    assert.deepEqual(reply.result, {
      action: {
        body: '@ana:example.org \u2014 you\'re needed in "a page" in this room\'s Doc.\n\n> the intro please',
        content: {
          'm.mentions': { user_ids: ['@ana:example.org'] },
          'vondel.collab.doc.summon': { context: 'the intro please', invitee: '@ana:example.org', kind: 'markdown-0a1b2c3d', room_id: room, v: 3 }
        },
        event_type: 'm.room.message',
        invitee: '@ana:example.org',
        kind: 'markdown-0a1b2c3d',
        origin: 'explicit',
        room,
        type: 'SummonAction'
      }
    })
    // The page is a document of its own: that is the surface warmed, with
    // nothing holding it.
    const status = (await c.request('status')).result.surfaces.filter((s) => s.room === room)
    assert.equal(status.length, 1)
    assert.equal(status[0].kind, 'markdown-0a1b2c3d')
    assert.equal(status[0].transport, 'up')
    assert.equal(status[0].handles, 0)

    await c.request('summon', { explicit: true, room, invitee: '@b:x', kind: 'board' }, { timeout: 60000 })
    assert.deepEqual(await surfacesOf(c, room), ['board', 'markdown-0a1b2c3d'])
    // Refused before anything is warmed.
    const refused = await c.request('summon', { explicit: true, room, invitee: '@b:x', kind: 'composer' })
    assert.deepEqual(refused.error, invalid("'composer' is not a surface to summon anyone to; use one of board, db, html, kanban, markdown, sheet"))
    assert.deepEqual(await surfacesOf(c, room), ['board', 'markdown-0a1b2c3d'])
    // The readme and an HTML page are warmed as themselves too, not as the
    // room's Doc or HTML page.
    const other = '!summon-readme:example.org'
    for (const kind of ['readme', 'html-0a1b2c3d']) {
      const reply = await c.request('summon', { explicit: true, room: other, invitee: '@b:x', kind }, { timeout: 60000 })
      assert.equal(reply.result.action.kind, kind)
    }
    assert.deepEqual(await surfacesOf(c, other), ['html-0a1b2c3d', 'readme'])
    // A room that open refuses is not warmed either.
    const long = '!' + 'r'.repeat(299)
    const tooLong = await c.request('summon', { explicit: true, room: long, invitee: '@b:x', kind: 'board' }, { timeout: 60000 })
    assert.deepEqual(tooLong.error, invalid('a room id and a well-formed kind are required'))
    assert.deepEqual(await surfacesOf(c, long), [])
    await c.close()
  })

  test('the grant form: its argument checks and a task no decide has cached', async () => {
    const c = await helloClient(daemon)
    const cases = [
      [{ explicit: 'true', index: 0 }, invalid('`task_ref` is required')],
      [{ explicit: 1, task_ref: 't', index: 1.5 }, invalid('`index` is required')],
      [{ task_ref: 't', index: '1' }, invalid('`index` is required')],
      [{ task_ref: 'never-decided', index: 0 }, { code: 'decision_expired', message: "no live bundle for 'never-decided'; decide again", retryable: false }]
    ]
    for (const [args, error] of cases) assert.deepEqual((await c.request('summon', args)).error, error, JSON.stringify(args))
    // The raw text keeps 1.0 as written: the daemon sees a fraction.
    c.send('{"id":99,"op":"summon","args":{"task_ref":"t","index":1.0}}')
    assert.deepEqual((await c.reply(99)).error, invalid('`index` is required'))
    await c.close()
  })
})
