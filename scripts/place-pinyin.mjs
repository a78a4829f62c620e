// place-pinyin: the pinyin syllables of Chinese place names, read as phrases (厦门 is xia men,
// 六安 lu an, 蚌埠 beng bu), for scripts/gen-place-tables.py. Reads a JSON list of names on
// standard input and writes the list of their syllable lists (lower case, no tones) in the same
// order. The romaniser is the pinned pinyin-pro that scripts/install-deps.sh stages; its
// dist/index.js is the one argument.
//
// usage: node place-pinyin.mjs PINYIN_PRO_INDEX_JS < names.json
import { createRequire } from 'node:module'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

const entry = process.argv[2]
if (!entry) {
  process.stderr.write('place-pinyin: the path of pinyin-pro/dist/index.js is required\n')
  process.exit(2)
}
const { pinyin } = createRequire(import.meta.url)(resolve(entry))
const names = JSON.parse(readFileSync(0, 'utf8'))
const out = names.map((name) =>
  pinyin(String(name), { toneType: 'none', type: 'array', nonZh: 'removed' }).map((s) => s.toLowerCase()),
)
process.stdout.write(JSON.stringify(out))
