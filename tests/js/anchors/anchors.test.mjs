// Comment anchors against real yjs: documents written by JavaScript clients
// are anchored by the daemon's code (qm-anchors-probe), and yjs decodes the
// anchors' positions and resolves them to the quoted characters, also after
// later edits around the passage.
//
// Needs qm-anchors-probe from the build named by QM_BUILD_DIR.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import * as Y from 'yjs'
import { builtProgram } from '../built.mjs'

const probe = builtProgram('qm-anchors/qm-anchors-probe')
const skip = probe.skip && `qm-anchors-probe unavailable: ${probe.skip}`

// The anchor the daemon makes for `quote` in doc's "markdown" text.
const anchor = (doc, quote, nth) => {
  const input = Buffer.from(Y.encodeStateAsUpdate(doc))
  const args = [JSON.stringify(quote), ...(nth === undefined ? [] : [String(nth)])]
  const r = spawnSync(probe.path, args, { input, encoding: 'utf8', timeout: 60_000 })
  if (r.status !== 0 && r.status !== 3) assert.fail(`probe exited ${r.status}: ${r.stderr}`)
  return JSON.parse(r.stdout)
}

const resolve = (doc, b64) => {
  const pos = Y.decodeRelativePosition(Buffer.from(b64, 'base64'))
  const abs = Y.createAbsolutePositionFromRelativePosition(pos, doc)
  assert.ok(abs, `position ${b64} does not resolve`)
  assert.equal(abs.type, doc.getText('markdown'))
  return abs.index
}

const newDoc = (clientID) => {
  const doc = new Y.Doc()
  doc.clientID = clientID
  return doc
}

test('the byte form matches yjs for both kinds of position', { skip }, () => {
  const doc = newDoc(123)
  const text = doc.getText('markdown')
  text.insert(0, 'abcdefgh')
  const b64 = (rpos) => Buffer.from(Y.encodeRelativePosition(rpos)).toString('base64')
  assert.equal(b64(Y.createRelativePositionFromTypeIndex(text, 8)), 'AQhtYXJrZG93bgA=')
  assert.equal(b64(Y.createRelativePositionFromTypeIndex(text, 5)), 'AHsFAA==')
  const a = anchor(doc, 'fgh')
  assert.deepEqual(a, { end: 'AQhtYXJrZG93bgA=', nth: 0, quote: 'fgh', start: 'AHsFAA==' })
})

test('astral characters, several writers and deleted text before the quote', { skip }, () => {
  const a = newDoc(1)
  const b = newDoc(2)
  a.getText('markdown').insert(0, '\u{1F600}\u{1F680} start ')
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
  b.getText('markdown').insert(b.getText('markdown').length, 'gone \u{1F9D1}\u200D\u{1F4BB} the quoted passage, \u{1F600} end')
  b.getText('markdown').delete(b.getText('markdown').toString().indexOf('gone'), 5)
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b))
  a.getText('markdown').insert(2, 'x')  // inside the first writer's run, after an astral character
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a))

  const str = b.getText('markdown').toString()
  for (const quote of ['the quoted passage', '\u{1F9D1}\u200D\u{1F4BB} the', '\u{1F600}', 'x\u{1F680} start']) {
    const count = str.split(quote).length - 1
    for (let nth = 0; nth < count; nth++) {
      const got = anchor(b, quote, nth)
      assert.equal(got.nth, nth)
      let at = -1
      for (let i = 0; i <= nth; i++) at = str.indexOf(quote, at + 1)
      assert.equal(resolve(b, got.start), at, `${quote} #${nth} start`)
      assert.equal(resolve(b, got.end), at + quote.length, `${quote} #${nth} end`)
    }
  }
  assert.match(anchor(b, 'gone').error, /^the quoted text is not in the document: gone$/)
})

test('overlapping occurrences and embedded objects', { skip }, () => {
  const doc = newDoc(9)
  const text = doc.getText('markdown')
  text.insert(0, 'aaa|aaa')
  text.insertEmbed(3, { image: 'x.png' })
  text.insertEmbed(0, { image: 'y.png' })
  // yjs index: [embed] a a a [embed] | a a a
  assert.deepEqual(anchor(doc, 'aa'), {
    error: 'aa occurs 4 times; pass --nth 0..3 (0 is the first) or quote more of the passage'
  })
  const expected = [[1, 3], [2, 4], [6, 8], [7, 9]]
  for (let nth = 0; nth < 4; nth++) {
    const got = anchor(doc, 'aa', nth)
    assert.deepEqual([resolve(doc, got.start), resolve(doc, got.end)], expected[nth], `nth ${nth}`)
  }
  // The search sees the characters on both sides of an embed as adjacent.
  const across = anchor(doc, 'a|a')
  assert.deepEqual([resolve(doc, across.start), resolve(doc, across.end)], [3, 7])
})

test('an anchor follows its passage through later edits', { skip }, () => {
  const doc = newDoc(4)
  const text = doc.getText('markdown')
  text.insert(0, 'intro. The passage to discuss. outro')
  const got = anchor(doc, 'passage to discuss')
  text.insert(0, '\u{1F600} new first line\n')
  text.delete(text.toString().indexOf('outro'), 5)
  text.insert(text.toString().indexOf('intro') + 5, '!')
  const str = text.toString()
  const start = resolve(doc, got.start)
  assert.equal(str.slice(start, resolve(doc, got.end)), 'passage to discuss')
})
