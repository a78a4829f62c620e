// @vitest-environment node
// The stores form one order: no store imports a module that imports it back, however far round,
// and none imports from the components. The check reads the stores as they are on disk and
// names every circle it finds and every store that takes a component's module.
import { describe, it, expect } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join, dirname, basename } from 'node:path'
import { fileURLToPath } from 'node:url'
import { importsOf, circlesOf } from '../src/lib/importOrder.js'

const storesDir = join(dirname(fileURLToPath(import.meta.url)), '../src/stores')

function storeImports() {
  const out = {}
  for (const file of readdirSync(storesDir).filter((f) => f.endsWith('.js'))) out[file] = importsOf(readFileSync(join(storesDir, file), 'utf8'))
  return out
}

describe('the import order helpers', () => {
  it.each([
    ["import { a } from './a.js'\nimport b from \"../lib/b.js\"", ['./a.js', '../lib/b.js'], 'named and default imports, either quote'],
    ["import {\n  a,\n  b,\n} from './a.js'", ['./a.js'], 'an import over several lines'],
    ["export { x } from './x.js'\nimport './side.js'", ['./x.js', './side.js'], 'a re-export and a bare import'],
    ["// import { no } from './comment.js' is text\nconst s = \"from './str.js'\"", [], 'a comment or a string that reads like one'],
  ])('%j imports %j (%s)', (text, want) => expect(importsOf(text)).toEqual(want))

  it.each([
    [{ a: ['b'], b: ['c'], c: [] }, [], 'a line'],
    [{ a: ['b'], b: ['a'], c: ['a'] }, [['a', 'b', 'a']], 'two that import each other; a third above them is no part of it'],
    [{ a: ['b'], b: ['c'], c: ['a'], d: ['d'] }, [['a', 'b', 'c', 'a'], ['d', 'd']], 'a circle of three, and one importing itself'],
    [{ a: ['x'], x: ['a'] }, [['a', 'x', 'a']], 'found whatever the names'],
    [{ a: ['outside'] }, [], 'an import outside the graph'],
  ])('%j has circles %j (%s)', (graph, want) => expect(circlesOf(graph)).toEqual(want))
})

// Marked: fails until the albums / clean-up / photo hosts order lands beside this one.
describe('the stores (ui/src/stores)', () => {
  const imports = storeImports()
  it('import one another in one order, without a circle', () => {
    const graph = Object.fromEntries(
      Object.entries(imports).map(([file, specs]) => [file, specs.filter((s) => /^\.\/[^/]+\.js$/.test(s)).map((s) => basename(s))]),
    )
    const circles = circlesOf(graph).map((c) => c.join(' -> '))
    expect(circles).toEqual([])
  })
  it('import nothing from the components', () => {
    const fromComponents = Object.entries(imports).flatMap(([file, specs]) => specs.filter((s) => s.includes('/components/')).map((s) => `${file} imports ${s}`))
    expect(fromComponents).toEqual([])
  })
})
