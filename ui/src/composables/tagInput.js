// The tag dialog's text rules: the typed text splits at commas (half- and full-width) and white
// space; suggestions are the library's tag names minus the photo's own, filtered by the last
// piece (lower-cased), in locale order, at most eight.
export function splitTags(text) {
  return String(text || '')
    .split(/[,，\s]+/)
    .map((s) => s.trim())
    .filter(Boolean)
}

export function lastPiece(text) {
  const parts = String(text || '').split(/[,，\s]/)
  return (parts[parts.length - 1] || '').trim().toLowerCase()
}

export function tagSuggestions(imageTags, { exclude = [], filter = '' } = {}) {
  const all = new Set()
  for (const list of Object.values(imageTags || {})) for (const n of list || []) all.add(n)
  const f = String(filter || '').toLowerCase()
  return [...all]
    .filter((n) => !exclude.includes(n))
    .filter((n) => !f || n.toLowerCase().includes(f))
    .sort((a, b) => a.localeCompare(b))
    .slice(0, 8)
}

// ArrowDown / ArrowUp over `count` suggestions; -1 is no selection.
export function moveSelection(index, key, count) {
  if (key === 'ArrowDown') return Math.min(index + 1, count - 1)
  if (key === 'ArrowUp') return Math.max(index - 1, -1)
  return index
}
