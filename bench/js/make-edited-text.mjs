// Writes the document of the read-edited benchmark row: a text root "text"
// of 10 M characters inserted at once, then 200,000 inserts of "ab" at
// seeded places (one transaction each), so that the text is split into
// about 400,000 items as a long-edited Doc is. Made with yjs (client 1).
//
//   node bench/js/make-edited-text.mjs OUT.bin
import { writeFileSync } from 'node:fs'
import { loadYjs } from './peers.mjs'
import { mulberry32 } from './random-edits.mjs'

const LINE = 'The quick brown fox jumps over the lazy dog near the river bank. '

export const makeEditedText = async (chars = 10_000_000, edits = 200_000) => {
  const Y = await loadYjs()
  const doc = new Y.Doc()
  doc.clientID = 1
  const text = doc.getText('text')
  text.insert(0, LINE.repeat(Math.ceil(chars / LINE.length)).slice(0, chars))
  const rnd = mulberry32(7)
  for (let i = 0; i < edits; i++) text.insert(Math.floor(rnd() * (text.length + 1)), 'ab')
  return Y.encodeStateAsUpdate(doc)
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const out = process.argv[2]
  if (!out) { console.error('usage: make-edited-text.mjs OUT.bin'); process.exit(2) }
  writeFileSync(out, await makeEditedText())
}
