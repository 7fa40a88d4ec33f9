// Protocol 2 requests against the real daemon and the collaboration
// service: request intake (ids, unknown ops, the in-flight limit), the op
// "open" (handle names, warm reuse, argument checks, the handle limit, the
// warm cap), the op "close", "handle.closed" when the service refuses a
// surface for good, and the op "status".

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchService } from '../service/launch.mjs'
import { Client, TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'

const bin = daemonBinary()

const invalid = (message) => ({ code: 'invalid_op', message, retryable: false })
const unsupported = (message) => ({ code: 'unsupported_op', message, retryable: false })

describe('daemon requests', { skip: bin.skip }, () => {
  let svc, daemon
  before(async () => {
    svc = await launchService({ token: TOKEN })
    daemon = await startDaemon({ url: svc.url, args: ['--inflight', '4', '--handles', '2'] })
  })
  after(async () => {
    const end = await daemon?.stop()
    await svc?.stop()
    assert.deepEqual(end, { code: 0, signal: null })
  })

  test('bad ids get an error reply with id null and the connection stays', async () => {
    const c = await helloClient(daemon)
    const idError = { error: invalid('`id` must be an integer from 0 to 2^53-1'), id: null, ok: false }
    for (const text of ['{"id":-1,"op":"status"}', '{"id":1.5,"op":"status"}', '{"id":"1","op":"status"}',
      '{"op":"status"}', '[1,2]', '{"id":1e1,"op":"status"}', '{"id":9007199254740992,"op":"status"}']) {
      c.send(text)
      assert.deepEqual(await c.next(), idError, text)
    }
    c.send('{')
    const notJson = await c.next()
    assert.equal(notJson.id, null)
    assert.equal(notJson.error.code, 'invalid_op')
    assert.ok(notJson.error.message.startsWith('not JSON: '), notJson.error.message)
    // A number no double holds is no JSON the daemon takes, as NaN.
    c.send('{"id":8,"op":"status","args":{"n":-1e400}}')
    assert.deepEqual(await c.next(), {
      error: invalid('not JSON: the number -1e400 is past the range of a double at line 1 column 35'), id: null, ok: false
    })
    c.send('{"id":9007199254740991,"op":"status"}')
    const big = (await c.take()).text
    assert.ok(big.startsWith('{"id":9007199254740991,"ok":true,"result":{'), big)
    await c.close()
  })

  test('unknown ops and a second hello', async () => {
    const c = await helloClient(daemon)
    const cases = [
      [{ id: 1, op: 'Status' }, unsupported('unknown op Status')],
      [{ id: 2, op: ' status' }, unsupported('unknown op  status')],
      [{ id: 3 }, unsupported('unknown op ')],
      [{ id: 4, op: 7 }, unsupported('unknown op ')],
      [{ id: 5, op: 'hello', fp: 'x' }, invalid('hello is the first frame only')]
    ]
    for (const [request, error] of cases) {
      c.send(request)
      assert.deepEqual(await c.reply(request.id), { error, id: request.id, ok: false })
    }
    await c.close()
  })

  test('a binary message outside frames mode closes with 1002', async () => {
    const c = await helloClient(daemon)
    c.send(Buffer.from([0, 1]))
    assert.deepEqual(await c.closed, { code: 1002, reason: 'a binary frame outside frames mode' })
  })

  test('the in-flight limit: the fifth waiting request is refused at once, and a slot frees with a reply', async () => {
    const room = '!inflight:example.org'
    await svc.doc(room).mute(true)
    const c = await helloClient(daemon)
    const ids = []
    for (let i = 0; i < 4; i++) ids.push(c.sendRequest('open', { room, kind: 'markdown' }))
    const refusedId = c.sendRequest('status')
    assert.deepEqual(await c.reply(refusedId), {
      error: { code: 'backpressure', message: '4 requests already in flight', retry_after_ms: 50, retryable: true },
      id: refusedId,
      ok: false
    })
    await svc.doc(room).mute(false)
    const replies = await Promise.all(ids.map((id) => c.reply(id, { timeout: 60000 })))
    // The four opens all passed the handle count (2 here) before any of them
    // held a handle: the limit bounds the count an open starts with.
    assert.deepEqual(replies.map((r) => r.result?.handle).sort(), ['h1', 'h2', 'h3', 'h4'])
    assert.deepEqual(replies.map((r) => r.result.warm).sort(), [false, true, true, true])
    // A slot is free again once a reply has arrived.
    assert.equal((await c.request('status')).ok, true)
    assert.equal((await c.request('open', { room, kind: 'markdown' })).error.message, 'this connection holds 2 handles')
    await c.close()
  })

  test('open: handle names, warm reuse, and the reply', async () => {
    const room = '!open:example.org'
    const c = await helloClient(daemon)
    const first = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
    assert.equal(first.ok, true, JSON.stringify(first))
    assert.deepEqual(Object.keys(first.result), ['handle', 'host', 'stage', 'sv', 'warm'])
    assert.equal(first.result.handle, 'h1')
    assert.equal(first.result.host, 'api')
    assert.equal(first.result.warm, false)
    assert.match(first.result.sv, /^[0-9a-f]{16}$/)
    assert.equal(typeof first.result.stage.usable, 'number')
    // A failed open consumes no name.
    const failed = await c.request('open', { room, kind: 'Markdown' })
    assert.deepEqual(failed.error, invalid('a room id and a well-formed kind are required'))
    const second = await c.request('open', { room, kind: 'markdown' })
    assert.equal(second.result.handle, 'h2')
    assert.equal(second.result.warm, true)
    assert.equal(second.result.sv, first.result.sv)
    // The handle limit (2 here): capped, retryable, until one is closed.
    const third = await c.request('open', { room, kind: 'markdown' })
    assert.deepEqual(third.error, { code: 'capped', message: 'this connection holds 2 handles', retryable: true })
    assert.deepEqual((await c.request('close', { handle: 'h1' })).result, { ok: true })
    const fourth = await c.request('open', { room, kind: 'markdown' })
    assert.equal(fourth.result.handle, 'h3')
    await c.close()
  })

  test('open: argument checks', async () => {
    const c = await helloClient(daemon)
    const cases = [
      ['a string', 'room', invalid('`room` is required')],
      ['null', null, invalid('`room` is required')],
      ['no room', { kind: 'markdown' }, invalid('`room` is required')],
      ['a numeric room', { room: 5, kind: 'markdown' }, invalid('`room` is required')],
      ['no kind', { room: '!r:x' }, invalid('`kind` is required')],
      ['an empty room', { room: '', kind: 'markdown' }, invalid('a room id and a well-formed kind are required')],
      ['a 256-byte room', { room: 'r'.repeat(256), kind: 'markdown' }, invalid('a room id and a well-formed kind are required')],
      ['a room of 128 two-byte characters', { room: 'é'.repeat(128), kind: 'markdown' }, invalid('a room id and a well-formed kind are required')],
      ['a kind starting with a digit', { room: '!r:x', kind: '1md' }, invalid('a room id and a well-formed kind are required')],
      ['a 65-byte kind', { room: '!r:x', kind: 'k'.repeat(65) }, invalid('a room id and a well-formed kind are required')],
      // A presence text over its limit refuses the open before anything is warmed.
      ['a 129-character name', { room: '!r:x', kind: 'markdown', presence: { name: 'n'.repeat(129) } },
        invalid('`presence.name` holds at most 128 characters')],
      ['a 65-character colour', { room: '!r:x', kind: 'markdown', presence: { color: 'c'.repeat(65) } },
        invalid('`presence.color` holds at most 64 characters')]
    ]
    for (const [what, args, error] of cases) {
      assert.deepEqual((await c.request('open', args)).error, error, what)
    }
    assert.deepEqual((await c.request('status')).result.surfaces.filter((s) => s.room === '!r:x'), [])
    const longest = await c.request('open', { room: 'r'.repeat(255), kind: 'markdown', presence: true }, { timeout: 60000 })
    assert.equal(longest.ok, true, JSON.stringify(longest))
    assert.equal(longest.result.handle, 'h1')
    await c.close()
  })

  test('close: by handle, twice, and by subscription', async () => {
    const c = await helloClient(daemon)
    const opened = await c.request('open', { room: '!close:example.org', kind: 'markdown' }, { timeout: 60000 })
    assert.equal(opened.result.handle, 'h1')
    assert.deepEqual((await c.request('close', { handle: 'h1' })).result, { ok: true })
    const cases = [
      [{ handle: 'h1' }, { code: 'not_found', message: 'no handle h1 on this connection', retryable: false }],
      [{ handle: 7 }, invalid('close takes `handle` or `sub`')],
      [{}, invalid('close takes `handle` or `sub`')],
      ['h1', invalid('close takes `handle` or `sub`')],
      [{ handle: 7, sub: 2 }, { code: 'not_found', message: 'no subscription 2 on this connection', retryable: false }],
      [{ sub: 18446744073709551615n }, { code: 'not_found', message: 'no subscription 18446744073709551615 on this connection', retryable: false }],
      [{ sub: '2' }, invalid('`sub` is an integer')],
      [{ sub: -1 }, invalid('`sub` is an integer')]
    ]
    for (const [args, error] of cases) {
      const id = c.nextId++
      const argsText = typeof args === 'object' && args !== null && typeof args.sub === 'bigint'
        ? `{"sub":${args.sub}}`
        : JSON.stringify(args)
      c.send(`{"id":${id},"op":"close","args":${argsText}}`)
      assert.deepEqual((await c.reply(id)).error, error, argsText)
    }
    for (const raw of ['2.0', '1e1', '18446744073709551616']) {
      const id = c.nextId++
      c.send(`{"id":${id},"op":"close","args":{"sub":${raw}}}`)
      assert.deepEqual((await c.reply(id)).error, invalid('`sub` is an integer'), raw)
    }
    await c.close()
  })

  test('handle.closed when the service refuses the surface for good', async () => {
    const room = '!refused:example.org'
    const c = await helloClient(daemon)
    const opened = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
    assert.equal(opened.ok, true)
    await svc.doc(room).closeNow({ code: 4403, reason: 'no longer a member' })
    const event = await c.nextEvent({ timeout: 60000 })
    assert.deepEqual(Object.keys(event), ['error', 'event', 'handle'])
    assert.equal(event.event, 'handle.closed')
    assert.equal(event.handle, 'h1')
    assert.equal(event.error.code, 'refused')
    assert.equal(event.error.retryable, false)
    assert.equal(event.error.close, 4403)
    assert.deepEqual((await c.request('close', { handle: 'h1' })).error,
      { code: 'not_found', message: 'no handle h1 on this connection', retryable: false })
    // The refused surface is no longer held by anyone.
    const status = await c.request('status')
    const surface = status.result.surfaces.find((s) => s.room === room)
    assert.ok(!surface || surface.handles === 0, JSON.stringify(surface))
    await c.close()
  })

  test('status: the daemon, the warm sessions and the counters', async () => {
    const room = '!status:example.org'
    const c = await helloClient(daemon)
    const before = (await c.request('status')).result
    await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
    const statusId = c.sendRequest('status')
    const text = (await c.take((m) => m.text?.startsWith(`{"id":${statusId},`))).text
    const status = JSON.parse(text).result
    assert.deepEqual(Object.keys(status), ['clients', 'daemon', 'metrics', 'protocol', 'surfaces', 'uptime_s'])
    assert.ok(status.clients >= 1)
    assert.equal(status.daemon, 'quillmered/0.1.0')
    assert.deepEqual(status.protocol, { major: 2, minor: 0 })
    assert.match(text, /"uptime_s":\d+\.0\}\}$/)
    assert.deepEqual(Object.keys(status.metrics), ['decision_rpcs', 'decision_rpcs_during_edit', 'edits', 'opens', 'outage_queue_depth'])
    assert.equal(status.metrics.opens, before.metrics.opens + 1)
    assert.equal(status.metrics.decision_rpcs, 0)
    assert.equal(status.metrics.outage_queue_depth, 0)
    const surface = status.surfaces.find((s) => s.room === room)
    assert.deepEqual(surface, {
      attachers: 0, handles: 1, host: 'api', idle_s: 0, kind: 'markdown', opens: 1, pending: 0, room, transport: 'up'
    })
    await c.close()
    // The handle went with the connection.
    const other = await helloClient(daemon)
    await until(async () => (await other.request('status')).result.surfaces.find((s) => s.room === room).handles === 0,
      { what: 'the closed connection to give its handle back' })
    await other.close()
  })
})

describe('daemon warm cap', { skip: bin.skip }, () => {
  let svc, daemon
  before(async () => {
    svc = await launchService({ token: TOKEN })
    daemon = await startDaemon({ url: svc.url, args: ['--cap', '1'] })
  })
  after(async () => {
    await daemon?.stop()
    await svc?.stop()
  })

  test('a fresh daemon has no surfaces; a full cap of surfaces in use refuses the next open', async () => {
    const c = await helloClient(daemon)
    const fresh = (await c.request('status')).result
    assert.deepEqual(fresh.surfaces, [])
    assert.equal(fresh.metrics.outage_queue_depth, 0)
    assert.equal(fresh.clients, 1)
    assert.equal((await c.request('open', { room: '!a:x', kind: 'markdown' }, { timeout: 60000 })).ok, true)
    assert.deepEqual((await c.request('open', { room: '!b:x', kind: 'markdown' })).error,
      { code: 'capped', message: 'the warm cap (1) is full of surfaces in use', retryable: true })
    // Once the handle is closed the unused session makes room.
    await c.request('close', { handle: 'h1' })
    const next = await c.request('open', { room: '!b:x', kind: 'markdown' }, { timeout: 60000 })
    assert.equal(next.ok, true)
    assert.equal(next.result.handle, 'h2')
    await c.close()
  })
})
