// Structured documents through the real daemon, end to end: pages of the
// main HTML page, named versions of a page and composer posts, written by an
// agent over the workspace socket and by a live Yjs client standing for the
// web editor. Each side must see what the other made, with the records laid
// out as every client of the room expects them.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { connectYClient } from '../service/yclient.mjs'
import { TOKEN, daemonBinary, helloClient, until, withServiceAndDaemon } from '../daemon/harness.mjs'

const bin = daemonBinary()

const edit = async (c, handle, ops) => {
  const reply = await c.request('edit', { handle, ops })
  assert.equal(reply.ok, true, JSON.stringify(reply))
  return reply.result.results
}
const read = async (c, handle, view) => {
  const reply = await c.request('read', { handle, view })
  assert.equal(reply.ok, true, JSON.stringify(reply))
  return reply.result.value
}

describe('pages, versions and composer posts through the daemon', { skip: bin.skip }, () => {
  let svc, daemon
  withServiceAndDaemon((s, d) => { svc = s; daemon = d })

  test('pages: the editor adds one, the agent nests another under it, each sees both', async () => {
    const room = '!pages:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'html', token: TOKEN })
    await peer.synced
    const created = Date.now()
    peer.doc.getMap('pages').set('web00001', { title: '  From\tthe web ', order: 1, created, by: 'Ann', icon: '📄 x' })

    const c = await helloClient(daemon)
    const handle = (await c.request('open', { room, kind: 'html' })).result.handle
    await until(async () => (await read(c, handle, 'pages')).length === 1, { what: "the editor's page in the view" })
    assert.deepEqual(await read(c, handle, 'pages'), [
      { by: 'Ann', created, icon: '📄x', id: 'web00001', kind: 'html-web00001', order: 1, parent: null, title: 'From the web' }
    ])

    const [added] = await edit(c, handle, [{ op: 'add_page', title: 'Agent\n notes', by: 'scribe', parent: 'web00001' }])
    assert.match(added.id, /^[a-z0-9]{8}$/)
    assert.deepEqual(added, { by: 'scribe', created: added.created, id: added.id, kind: `html-${added.id}`, order: 2, parent: 'web00001', title: 'Agent notes' })
    await until(() => peer.doc.getMap('pages').has(added.id), { what: "the agent's page at the editor" })
    assert.deepEqual(peer.doc.getMap('pages').get(added.id), { by: 'scribe', created: added.created, order: 2, parent: 'web00001', title: 'Agent notes' })

    // One level only: the agent's page is nested, so nothing nests under it.
    const refused = await c.request('edit', { handle, ops: [{ op: 'add_page', title: 'x', by: 'scribe', parent: added.id }] })
    assert.deepEqual(refused.error, {
      applied: 0, code: 'invalid_op', message: `op 0: no top-level page '${added.id}' to nest under (one level only)`, retryable: false
    })
    const pages = await read(c, handle, 'pages')
    assert.deepEqual(pages.map((p) => [p.id, p.parent]), [['web00001', null], [added.id, 'web00001']])

    // Page variants hold no page list.
    const variant = (await c.request('open', { room, kind: added.kind })).result.handle
    const wrong = await c.request('read', { handle: variant, view: 'pages' })
    assert.equal(wrong.error.message, `the page list lives in the main HTML page (--kind html) or the main Doc (--kind markdown), not the '${added.kind}' document`)
    await c.close()
    await peer.close()
  })

  test('versions: saved by the agent, listed with the editor\'s, restored by a folded name', async () => {
    const room = '!versions:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'html', token: TOKEN })
    await peer.synced
    const c = await helloClient(daemon)
    const handle = (await c.request('open', { room, kind: 'html' })).result.handle
    await edit(c, handle, [{ op: 'append', text: '<p>Été</p>' }])
    const [saved] = await edit(c, handle, [{ op: 'save_version', name: 'ÉTÉ   draft', by: 'scribe' }])
    assert.deepEqual(saved, { auto: false, by: 'scribe', created: saved.created, id: saved.id, name: 'ÉTÉ draft', pruned: [], size: 12 })
    await until(() => peer.doc.getMap('version_texts').get(saved.id) === '<p>Été</p>', { what: 'the version at the editor' })
    assert.deepEqual(peer.doc.getMap('versions').get(saved.id), { auto: false, by: 'scribe', created: saved.created, name: 'ÉTÉ draft', size: 12 })

    // The editor rewrites the page and saves a version of its own.
    await until(() => peer.text('html') === '<p>Été</p>', { what: 'the page at the editor' })
    peer.doc.transact(() => {
      const text = peer.doc.getText('html')
      text.delete(0, text.length)
      text.insert(0, '<p>Winter</p>')
      peer.doc.getMap('versions').set('web0000001', { name: 'Winter', created: saved.created + 1000, by: 'Ann', size: 13, auto: false })
      peer.doc.getMap('version_texts').set('web0000001', '<p>Winter</p>')
    })
    await until(async () => (await read(c, handle, 'versions')).length === 2, { what: "the editor's version in the view" })
    assert.deepEqual((await read(c, handle, 'versions')).map((v) => [v.id, v.name, v.by]),
      [['web0000001', 'Winter', 'Ann'], [saved.id, 'ÉTÉ draft', 'scribe']])
    assert.equal(await read(c, handle, 'text'), '<p>Winter</p>')

    const [restored] = await edit(c, handle, [{ op: 'restore_version', ref: 'été draft', by: 'scribe' }])
    assert.equal(restored.restored, saved.id)
    assert.equal(restored.note, null)
    assert.match(restored.saved_before, /^[a-z0-9]{10}$/)
    await until(() => peer.text('html') === '<p>Été</p>', { what: 'the restored page at the editor' })
    await until(() => peer.doc.getMap('version_texts').get(restored.saved_before) === '<p>Winter</p>', { what: 'the automatic version at the editor' })
    const auto = peer.doc.getMap('versions').get(restored.saved_before)
    assert.equal(auto.auto, true)
    assert.match(auto.name, /^Before restore \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/)

    const missing = await c.request('edit', { handle, ops: [{ op: 'restore_version', ref: 'spring', by: 'scribe' }] })
    assert.equal(missing.error.message, "op 0: no version 'spring' on this page; run `versions` to list them")
    await c.close()
    await peer.close()
  })

  test('composer: a post drafted, written and marked sent; the open post belongs to the handle', async () => {
    const room = '!composer:example.org'
    const peer = await connectYClient({ root: svc.url, room, kind: 'composer', token: TOKEN })
    await peer.synced
    const c = await helloClient(daemon)
    const handle = (await c.request('open', { room, kind: 'composer' })).result.handle
    const other = (await c.request('open', { room, kind: 'composer' })).result.handle

    const noPost = await c.request('read', { handle, view: 'text' })
    assert.equal(noPost.error.code, 'invalid_op')
    assert.match(noPost.error.message, /^cannot read text on the 'composer' document until a post is open/)

    const [record] = await edit(c, handle, [
      { op: 'add_post', post_id: 'launch-mail', artifact_type: 'email', created: 100, fields: { subject: 'Launch', to: ' ann@example.org ', cc: null } },
      { op: 'append', text: 'Hello Ann 👋' }
    ])
    assert.deepEqual(record, { cc: ['None'], created: 100, schema: 1, subject: 'Launch', to: ['ann@example.org'], type: 'email' })
    let reply = await c.request('edit', { handle, ops: [{ op: 'insert', index: 9, text: ',' }] })
    assert.equal(reply.ok, true, JSON.stringify(reply))
    assert.equal(await read(c, handle, 'text'), 'Hello Ann, 👋')
    // The other handle has no post open.
    assert.equal((await c.request('read', { handle: other, view: 'text' })).error.code, 'invalid_op')

    await until(() => peer.doc.getText('post:launch-mail').toString() === 'Hello Ann, 👋', { what: 'the body at the editor' })
    assert.deepEqual(peer.doc.getMap('posts').get('launch-mail'), record)

    const [marked] = await edit(c, handle, [{ op: 'set_status', post_id: 'launch-mail', status: 'sent', at: 200 }])
    assert.deepEqual(marked, { ...record, status: 'sent', status_at: 200 })
    await until(() => peer.doc.getMap('posts').get('launch-mail')?.status === 'sent', { what: 'the status at the editor' })
    reply = await c.request('edit', { handle, ops: [{ op: 'set_status', post_id: 'launch-mail', status: 'archived' }] })
    assert.equal(reply.error.message, "op 0: unknown status 'archived': one of draft, sent, dropped")

    // The editor drafts a post of its own and one the reader cannot trust.
    peer.doc.transact(() => {
      peer.doc.getMap('posts').set('web-x', { type: 'x_post', schema: 1, created: 50, status: 'published' })
      peer.doc.getMap('posts').set('web-blog', { type: 'blog', schema: 1 })
      peer.doc.getText('post:web-x').insert(0, 'from the web')
    })
    await until(async () => (await read(c, handle, 'posts')).length === 3, { what: "the editor's posts in the view" })
    assert.deepEqual(await read(c, handle, 'posts'), [
      {
        archived: false, created: null, fields: {}, id: 'web-blog', plain: true, root: 'post:web-blog', schema: 1, status: 'draft', status_at: null, type: 'blog',
        why: "type 'blog' is not one this reader knows; showing the fields as text", why_about: [{ kind: 'type', subject: 'blog' }]
      },
      { archived: false, created: 50, fields: {}, id: 'web-x', plain: false, root: 'post:web-x', schema: 1, status: 'draft', status_at: null, status_said: 'published', type: 'x_post' },
      {
        archived: true, created: 100, fields: { cc: ['None'], subject: 'Launch', to: ['ann@example.org'] }, id: 'launch-mail', plain: false, root: 'post:launch-mail',
        schema: 1, status: 'sent', status_at: 200, type: 'email'
      }
    ])
    // A post taken by the editor cannot be added again; the open post stays.
    reply = await c.request('edit', { handle, ops: [{ op: 'add_post', post_id: 'web-x', artifact_type: 'x_post' }] })
    assert.match(reply.error.message, /^op 0: post 'web-x' is already on this composer/)
    assert.equal(await read(c, handle, 'text'), 'Hello Ann, 👋')
    await c.close()
    await peer.close()
  })
})
