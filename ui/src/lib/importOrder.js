// The import order of a folder of modules: each module's relative imports read from its text,
// and the circles among them (each a list of module names, the first again at the end).
// Pure functions of the texts, so that a check can run over the stores as they are on disk.

const IMPORT = /^\s*(?:import|export)\s[^'"]*?from\s+['"]([^'"]+)['"]|^\s*import\s+['"]([^'"]+)['"]/gm

/** The specifiers a module's text imports, in order. */
export function importsOf(text) {
  const out = []
  for (const m of String(text).matchAll(IMPORT)) out.push(m[1] || m[2])
  return out
}

/**
 * The circles of a graph {name: [names it imports]}: one per strongly connected group of more
 * than one module (or a module importing itself), walked from its first name in sorted order.
 */
export function circlesOf(graph) {
  const names = Object.keys(graph).sort()
  const index = new Map()
  const low = new Map()
  const stack = []
  const onStack = new Set()
  const groups = []
  let next = 0
  function visit(v) {
    index.set(v, next)
    low.set(v, next++)
    stack.push(v)
    onStack.add(v)
    for (const w of graph[v] || []) {
      if (!(w in graph)) continue
      if (!index.has(w)) {
        visit(w)
        low.set(v, Math.min(low.get(v), low.get(w)))
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)))
    }
    if (low.get(v) !== index.get(v)) return
    const group = []
    let w
    do {
      w = stack.pop()
      onStack.delete(w)
      group.push(w)
    } while (w !== v)
    if (group.length > 1 || (graph[v] || []).includes(v)) groups.push(group.sort())
  }
  for (const v of names) if (!index.has(v)) visit(v)
  return groups.map((group) => walk(graph, group)).sort((a, b) => a[0].localeCompare(b[0]))
}

// One circle of a group, from its first name back to it.
function walk(graph, group) {
  const members = new Set(group)
  const start = group[0]
  const path = [start]
  const seen = new Set([start])
  function step(v) {
    for (const w of (graph[v] || []).filter((x) => members.has(x)).sort()) {
      if (w === start) {
        path.push(w)
        return true
      }
      if (seen.has(w)) continue
      seen.add(w)
      path.push(w)
      if (step(w)) return true
      path.pop()
    }
    return false
  }
  step(start)
  return path
}
