// The stage and the outlines through the real daemon, end to end: stage
// commands reach a Yjs peer of the room and a second agent watching the
// surface, clearing the spotlight and the topic travels too, a present
// request with "stage" and "leave" does both, and the "outline" view reads
// pages, Docs and boards that JavaScript clients wrote.

import { test, describe } from 'node:test'
import assert from 'node:assert/strict'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, until, withServiceAndDaemon } from '../daemon/harness.mjs'

const bin = daemonBinary()

const stageOf = (peer) => peer.doc.getMap('stage').toJSON()
const same = (a, b) => {
  try {
    assert.deepEqual(a, b)
    return true
  } catch {
    return false
  }
}

describe('stage and outlines through the daemon', { skip: bin.skip }, () => {
  let svc, daemon
  withServiceAndDaemon((s, d) => { svc = s; daemon = d })

  test('stage commands reach a Yjs peer and a second agent watching the surface; clearing travels too', async () => {
    const room = '!stage:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'html', token: TOKEN })
    await peer.synced
    const agent = await helloClient(daemon)
    const watcher = await helloClient(daemon)
    const handle = (await agent.request('open', { room, kind: 'html' })).result.handle
    const watched = (await watcher.request('open', { room, kind: 'html' })).result.handle
    const sub = (await watcher.request('watch', { handle: watched, events: ['changed'] })).result.sub

    const before = Date.now()
    let reply = await agent.request('present', { handle, stage: { spot: '  the  key\npassage ', topic: 'goals.q1', speaking: true, nav: { cmd: 'goto', n: 4 } } })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    const stage = reply.result.stage
    assert.deepEqual(Object.keys(reply.result), ['ok', 'stage'])
    assert.equal(stage.spot.text, 'the key passage')
    assert.ok(stage.spot.seq >= before && stage.nav.seq >= before && stage.ts >= before, JSON.stringify(stage))
    assert.deepEqual({ ...stage, ts: 0, spot: { ...stage.spot, seq: 0 }, nav: { ...stage.nav, seq: 0 } },
      { nav: { cmd: 'goto', n: 4, seq: 0 }, speaking: true, spot: { seq: 0, text: 'the key passage' }, topic: 'goals.q1', ts: 0 })

    await until(() => same(stageOf(peer), stage), { what: `the stage at the peer: ${JSON.stringify(stage)}` })
    const event = await watcher.nextEvent()
    assert.deepEqual({ ...event, sv: 'x' }, { event: 'surface.changed', handle: watched, origin: 'local', sub, sv: 'x' })

    // Clearing the spotlight and the topic writes empty texts; the peer sees them.
    reply = await agent.request('present', { handle, stage: { spot: null, topic: null } })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    assert.ok(reply.result.stage.spot.seq > stage.spot.seq)
    await until(() => stageOf(peer).topic === '' && stageOf(peer).spot?.text === '', { what: 'the cleared stage at the peer' })
    assert.equal(stageOf(peer).speaking, true)
    assert.equal((await watcher.nextEvent()).origin, 'local')

    // What the peer writes, the stage view shows.
    peer.doc.getMap('stage').set('theirs', { by: 'peer' })
    await until(async () => (await agent.request('read', { handle, view: 'stage' })).result.value.theirs?.by === 'peer', { what: "the peer's key in the stage view" })

    // Refusals change nothing and carry their texts.
    reply = await agent.request('present', { handle, stage: { nav: { cmd: 'goto', n: 1000 } } })
    assert.deepEqual(reply.error, { code: 'invalid_op', message: 'goto needs a slide number 1\u2013999, not 1000', retryable: false })
    const md = (await agent.request('open', { room, kind: 'markdown' })).result.handle
    reply = await agent.request('present', { handle: md, stage: { topic: 'x' } })
    assert.deepEqual(reply.error, { code: 'invalid_op', message: "the stage belongs to the HTML page, not the 'markdown' document", retryable: false })
    reply = await agent.request('present', { handle: (await agent.request('open', { room, kind: 'kanban' })).result.handle, stage: {} })
    assert.deepEqual(reply.error, { code: 'invalid_op', message: 'the kanban surface has no stage', retryable: false })

    await agent.close()
    await watcher.close()
    await peer.close()
  })

  test('present with "stage" and "leave" in one request does both', async () => {
    const room = '!stage-leave:example.org'
    const doc = svc.doc(room, 'board')
    const agent = await helloClient(daemon)
    const handle = (await agent.request('open', { room, kind: 'board', presence: { name: 'presenter' } })).result.handle
    await until(async () => (await doc.awareness()).some((s) => s.state?.user?.name === 'presenter'), { what: 'the presence at the service' })

    const reply = await agent.request('present', { handle, stage: { speaking: true, nav: { cmd: 'next' } }, leave: true })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    assert.equal(reply.result.stage.speaking, true)
    assert.equal(reply.result.stage.nav.cmd, 'next')
    await until(async () => (await doc.json({ root: 'stage', type: 'map' })).stage?.nav?.cmd === 'next', { what: 'the stage at the service' })
    await until(async () => !(await doc.awareness()).some((s) => s.state?.user?.name === 'presenter'), { what: 'the presence withdrawn at the service' })
    await agent.close()
  })

  test('outlines of a page, a Doc and a board that JavaScript clients wrote', async () => {
    const room = '!outline:example.org'
    const html = await connectYClient({ root: svc.url, room, kind: 'html', token: TOKEN })
    const board = await connectYClient({ root: svc.url, room, kind: 'board', token: TOKEN })
    await html.synced
    await board.synced
    html.doc.getText('html').insert(0, '<div class="slides"><section id="intro"><h2>Welcome &amp; plan</h2>' +
      '<p data-topic="goals">Our <b>goals</b></p></section><section><h1>Next</h1></section></div>')
    const elements = board.doc.getMap('elements')
    const base = { x: 0, y: 0, width: 100, height: 100, version: 1 }
    elements.set('f2', { ...base, id: 'f2', type: 'frame', x: 200, name: 'Second' })
    elements.set('f1', { ...base, id: 'f1', type: 'frame', name: '  First   frame ' })
    elements.set('t1', { ...base, id: 't1', type: 'text', frameId: 'f1', text: 'in the first', index: 'a0' })
    await svc.doc(room).insert('markdown', 0, '# Title ##\n```\n# code\n```\n## Part two\r\n')

    const agent = await helloClient(daemon)
    const outline = async (kind, want) => {
      const handle = (await agent.request('open', { room, kind })).result.handle
      await until(async () => same((await agent.request('read', { handle, view: 'outline' })).result?.value, want),
        { what: `the ${kind} outline ${JSON.stringify(want)}` })
    }
    await outline('html', {
      kind: 'deck',
      slides: [
        { id: 'intro', n: 1, title: 'Welcome & plan', topics: [{ text: 'Our goals', topic: 'goals' }] },
        { id: null, n: 2, title: 'Next', topics: [] }
      ]
    })
    await outline('markdown', { headings: [{ level: 1, line: 1, n: 1, title: 'Title' }, { level: 2, line: 5, n: 2, title: 'Part two' }], kind: 'doc' })
    await outline('board', { kind: 'board', slides: [{ n: 1, texts: ['in the first'], title: 'First frame' }, { n: 2, texts: [], title: 'Second' }] })
    const refused = await agent.request('read', { handle: (await agent.request('open', { room, kind: 'sheet' })).result.handle, view: 'outline' })
    assert.deepEqual(refused.error, { code: 'invalid_op', message: "the 'sheet' surface has no outline", retryable: false })
    await agent.close()
    await html.close()
    await board.close()
  })
})
