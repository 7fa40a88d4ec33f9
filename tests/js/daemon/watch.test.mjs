// The op "watch" end to end, with the real daemon, the collaboration service
// and Yjs clients: "surface.changed" for local and remote changes and with
// settle merging bursts, "surface.mention" from lines another Yjs client
// types and from peers' awareness, "lagged" when a client stops reading,
// and how "sub.ended" and "handle.closed" end subscriptions.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchService } from '../service/launch.mjs'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, startDaemon, until } from './harness.mjs'
import { LocalYClient } from './ylocal.mjs'

const bin = daemonBinary()
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The events waiting in the client's inbox; none expected once a later
// message (a reply, or an event the test caused) has arrived after them.
const eventsLeft = (c) => c.inbox.filter((m) => m.text !== undefined && JSON.parse(m.text).event !== undefined)
  .map((m) => JSON.parse(m.text))

describe('daemon watch', { skip: bin.skip }, () => {
  let svc, daemon
  before(async () => {
    svc = await launchService({ token: TOKEN })
    daemon = await startDaemon({ url: svc.url, args: ['--events-queue', '4'] })
  })
  after(async () => {
    const end = await daemon?.stop()
    await svc?.stop()
    assert.deepEqual(end, { code: 0, signal: null })
  })

  // A protocol 2 client with h1 open on `room` and the watch's reply.
  const watching = async (room, args) => {
    const c = await helloClient(daemon)
    const opened = await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
    assert.equal(opened.ok, true, JSON.stringify(opened))
    const reply = await c.request('watch', { handle: opened.result.handle, ...args })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    return { c, sub: reply.result.sub }
  }

  test('watch arguments: refusals, and ids that refused watches do not take', async () => {
    const c = await helloClient(daemon)
    await c.request('open', { room: '!args:example.org', kind: 'markdown' }, { timeout: 60000 })
    const invalid = (message) => ({ code: 'invalid_op', message, retryable: false })
    const cases = [
      [{ handle: 'h1', events: ['changed'] }, { sub: 1 }],
      [{ handle: 'h1', events: [] }, invalid('`events` is a non-empty subset of changed, mentions, status')],
      [{ handle: 'h1', events: ['Changed'] }, invalid('`events` is a non-empty subset of changed, mentions, status')],
      [{ handle: 'h1', events: ['mentions'], handles: [3] }, invalid('a mentions watch needs `handles`')],
      [{ handle: 'h1', events: ['changed'], settle: 60.5 }, invalid('`settle` is 0 to 60 seconds')],
      [{ handle: 'h1', events: ['changed'], settle: '1' }, invalid('`settle` is 0 to 60 seconds')],
      [{ handle: 'h2', events: ['changed'] }, { code: 'not_found', message: 'no handle h2 on this connection', retryable: false }],
      [{ handle: 'h1', events: ['changed', 3, 'status', 'status'], settle: 60 }, { sub: 2 }]
    ]
    for (const [args, expected] of cases) {
      const reply = await c.request('watch', args)
      assert.deepEqual(reply.ok ? reply.result : reply.error, expected, JSON.stringify(args))
    }
    await c.close()
  })

  test('surface.changed: remote and local changes, one event each without settle', async () => {
    const room = '!changed:example.org'
    const { c, sub } = await watching(room, { events: ['changed'] })
    const local = await LocalYClient.protocolOne(daemon, { room })

    await svc.doc(room).insert('markdown', 0, 'from the service')
    const remote = await c.nextEvent()
    assert.deepEqual(Object.keys(remote), ['event', 'handle', 'origin', 'sub', 'sv'])
    assert.deepEqual({ ...remote, sv: 'x' }, { event: 'surface.changed', handle: 'h1', origin: 'remote', sub, sv: 'x' })
    assert.match(remote.sv, /^[0-9a-f]{16}$/)

    await local.until(() => local.text() === 'from the service')
    for (let i = 0; i < 3; i++) {
      local.doc.getText('markdown').insert(0, `${i}`)
      const event = await c.nextEvent()
      assert.equal(event.origin, 'local')
      assert.notEqual(event.sv, remote.sv)
    }
    // One event a change: the next one is that of a later remote change.
    await svc.doc(room).insert('markdown', 0, '!')
    assert.equal((await c.nextEvent({ timeout: 60000 })).origin, 'remote')
    await local.close()
    await c.close()
  })

  test('surface.changed with settle: a burst becomes one event, remote when any change was', async () => {
    const room = '!settle:example.org'
    // The edits of a burst come 60 ms apart; the settle time leaves a loaded
    // machine room for a delay that overruns by far without splitting a burst.
    const settle = 600
    const { c, sub } = await watching(room, { events: ['changed'], settle: settle / 1000 })
    const local = await LocalYClient.protocolOne(daemon, { room })
    const text = local.doc.getText('markdown')
    const bursts = [
      { what: 'local only', origin: 'local', edits: [() => text.insert(0, 'a'), () => text.insert(0, 'b'), () => text.insert(0, 'c')] },
      { what: 'one remote among local ones', origin: 'remote', edits: [() => text.insert(0, 'd'), () => svc.doc(room).insert('markdown', 0, 'e'), () => text.insert(0, 'f')] }
    ]
    for (const { what, origin, edits } of bursts) {
      let last = 0
      for (const edit of edits) {
        last = Date.now() // taken before the edit: the daemon sees it later still
        await edit()
        await delay(60)
      }
      const event = await c.nextEvent({ timeout: 60000 })
      const quietFor = Date.now() - last
      assert.deepEqual({ ...event, sv: 'x' }, { event: 'surface.changed', handle: 'h1', origin, sub, sv: 'x' }, what)
      assert.ok(quietFor >= settle - 20, `${what}: sent ${quietFor} ms after the last change`)
    }
    // One event a burst: the next one after the last burst is that of a later
    // remote change (a split of the last burst would end with a local part).
    await svc.doc(room).insert('markdown', 0, 'g')
    assert.deepEqual({ ...(await c.nextEvent({ timeout: 60000 })), sv: 'x' }, { event: 'surface.changed', handle: 'h1', origin: 'remote', sub, sv: 'x' })
    await local.close()
    await c.close()
  })

  test('surface.mention: a line another Yjs client types, the word rule, and peers joining and leaving', async () => {
    const room = '!mentions:example.org'
    const { c, sub } = await watching(room, { events: ['mentions'], handles: ['@Agent', 'bob'] })
    const other = await connectYClient({ root: svc.url, room, token: TOKEN })
    await other.synced
    const typed = other.doc.getText('markdown')
    const type = async (line) => {
      for (const ch of line) {
        typed.insert(typed.length, ch)
        await delay(3)
      }
    }
    await type('write to mail@agent.org please\nand then, @agent\n')
    const mention = await c.nextEvent({ timeout: 60000 })
    assert.deepEqual(mention, {
      event: 'surface.mention', handle: 'h1', item: { kind: 'mention', text: 'and then, @agent', where: 'text' }, sub
    })
    // Nothing else from the typed lines: the next events are the items below.

    // The word rule on whole lines added at once: the items come in line order.
    const lines = [
      ['@agent please look', true],
      ['PING @AGENT.', true],
      ['thanks @bob, and @agent: done', true],
      ['cc @agent-bot and @agent.smith', false],
      ['@agent:example.org knows', false],
      ['@agents and @agent_2 and @agent2', false],
      ['x_@agent y@bob', false],
      ['(@Bob)', true],
      ['   ', false],
      ['@bobby', false]
    ]
    await svc.doc(room).insert('markdown', typed.length, lines.map(([line]) => line).join('\r\n') + '\n')
    for (const [line] of lines.filter(([, mentions]) => mentions)) {
      const event = await c.nextEvent({ timeout: 60000 })
      assert.deepEqual(event.item, { kind: 'mention', text: line, where: 'text' })
    }
    // Nothing else from those lines: the next event is the peer below.

    // Peers of the service's awareness.
    await svc.doc(room).setAwareness(77, { user: { userId: '@ann:example.org', name: 'Ann' } })
    assert.deepEqual((await c.nextEvent({ timeout: 60000 })).item, { kind: 'peer_joined', name: 'Ann', who: '@ann:example.org' })
    await svc.doc(room).setAwareness(78, { user: { name: 'Bea' } })
    assert.deepEqual((await c.nextEvent({ timeout: 60000 })).item, { kind: 'peer_joined', name: 'Bea', who: 'Bea' })
    await svc.doc(room).setAwareness(77, null)
    assert.deepEqual((await c.nextEvent({ timeout: 60000 })).item, { kind: 'peer_left', name: 'Ann', who: '@ann:example.org' })
    // The service restarts knowing no peers: the peers it showed before go
    // with the link.
    await svc.doc(room).reset({ forget: true })
    assert.deepEqual((await c.nextEvent({ timeout: 60000 })).item, { kind: 'peer_left', name: 'Bea', who: 'Bea' })
    // Nothing else from the restart and the sync after it (no mention found
    // again): the next event is that of a peer the service shows later.
    await svc.doc(room).setAwareness(79, { user: { name: 'Cy' } })
    assert.deepEqual((await c.nextEvent({ timeout: 60000 })).item, { kind: 'peer_joined', name: 'Cy', who: 'Cy' })

    await other.close()
    await c.close()
  })

  test('"lagged": a client that stops reading loses its subscription, not the daemon its pace', async () => {
    const room = '!lagged:example.org'
    const { c, sub } = await watching(room, { events: ['changed'] })
    const writer = await LocalYClient.protocolOne(daemon, { room })
    c.ws._socket.pause()
    const text = writer.doc.getText('markdown')
    const count = 3000
    for (let i = 0; i < count; i++) text.insert(text.length, 'x')
    await svc.control.until(async () => (await svc.doc(room).text()).length === count, { timeout: 60000, what: 'every write at the service' })
    c.ws._socket.resume()

    const ended = await c.take((m) => m.text !== undefined && JSON.parse(m.text).event === 'sub.ended', { timeout: 60000, what: 'sub.ended' })
    assert.equal(ended.text, `{"event":"sub.ended","reason":"lagged","sub":${sub}}`)
    const changed = c.inbox.filter((m) => m.text !== undefined && JSON.parse(m.text).event === 'surface.changed')
    assert.ok(changed.length < count, `${changed.length} change events reached the client`)
    c.inbox.length = 0

    // Nothing more for that subscription; the connection itself goes on. The
    // change reaches the service only once the daemon has applied it and so
    // handed any event for it to the connection, ahead of the replies below.
    text.insert(0, 'y')
    await svc.control.until(async () => (await svc.doc(room).text()).startsWith('y'), { timeout: 60000, what: 'the change at the service' })
    assert.deepEqual((await c.request('close', { sub })).error, { code: 'not_found', message: `no subscription ${sub} on this connection`, retryable: false })
    const again = await c.request('watch', { handle: 'h1', events: ['changed'] })
    assert.deepEqual(eventsLeft(c), [])
    text.insert(0, 'z')
    assert.equal((await c.nextEvent({ timeout: 60000 })).sub, again.result.sub)
    await writer.close()
    await c.close()
  })

  test('sub.ended and handle.closed: closing a handle, a sub, and a surface refused for good', async () => {
    const room = '!endings:example.org'
    const c = await helloClient(daemon)
    await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })
    await c.request('open', { room, kind: 'markdown' })
    const watch = async (handle) => (await c.request('watch', { handle, events: ['changed', 'status'] })).result.sub
    const [s1, s2, s3, s4] = [await watch('h1'), await watch('h1'), await watch('h2'), await watch('h2')]

    // Closing a sub by its id: no event (the next one is for s1 below).
    assert.deepEqual((await c.request('close', { sub: s2 })).result, { ok: true })

    // Closing a handle: "closed" for each of its subscriptions, no handle.closed
    // (the next events are those of h2 below).
    assert.deepEqual((await c.request('close', { handle: 'h1' })).result, { ok: true })
    assert.deepEqual(await c.nextEvent(), { event: 'sub.ended', reason: 'closed', sub: s1 })

    // The surface ends: handle.closed for h2 and "closed" for each of its
    // subscriptions, in no fixed order (a status watch may first see the
    // link go down).
    await svc.doc(room).closeNow({ code: 4403, reason: 'no longer a member' })
    const events = []
    while (events.length < 3) {
      const event = await c.nextEvent({ timeout: 60000 })
      if (event.event === 'surface.status') assert.equal(event.state, 'down')
      else events.push(event)
    }
    const closed = events.find((e) => e.event === 'handle.closed')
    assert.equal(closed?.handle, 'h2')
    assert.equal(closed.error.code, 'refused')
    assert.equal(closed.error.close, 4403)
    assert.deepEqual(events.filter((e) => e.event === 'sub.ended').sort((a, b) => a.sub - b.sub),
      [{ event: 'sub.ended', reason: 'closed', sub: s3 }, { event: 'sub.ended', reason: 'closed', sub: s4 }])
    assert.deepEqual((await c.request('watch', { handle: 'h2', events: ['changed'] })).error,
      { code: 'not_found', message: 'no handle h2 on this connection', retryable: false })
    assert.deepEqual(eventsLeft(c).filter((e) => e.event !== 'surface.status'), [])
    await c.close()
  })
})
