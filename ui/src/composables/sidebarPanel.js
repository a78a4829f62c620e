// The sidebar's pure parts: the tag list it derives from the photos' tags, what its search
// text keeps visible, the candidate narrowing of the dimension bodies, and the panel width.
import { nameCounts } from '../lib/tagMaps.js'

export const SIDEBAR_WIDTH = { initial: 240, min: 220, max: 420 }

export function clampWidth(w) {
  const n = Number(w)
  return Number.isFinite(n) ? Math.round(Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, n))) : SIDEBAR_WIDTH.initial
}

/** The sidebar search text as it is compared: trimmed, lower-cased. */
export const searchKey = (text) => String(text || '').trim().toLowerCase()

/** An entry stays when there is no search text or its label contains it. */
export const labelMatches = (label, key) => !key || String(label || '').toLowerCase().includes(key)

/** Every tag name of `counts` (name → photos, as nameCounts answers) with its count, most used first. */
export function tagRows(counts, aiTagNames = []) {
  const ai = new Set(aiTagNames || [])
  return [...counts].map(([name, count]) => ({ name, count, isAi: ai.has(name) })).sort((a, b) => b.count - a.count || a.name.localeCompare(b.name))
}
/** Every tag name of `imageTags` (path → names) with its photo count, most used first. */
export const tagList = (imageTags, aiTagNames = []) => tagRows(nameCounts(imageTags), aiTagNames)

/**
 * The location tree narrowed by the search text: a city whose name contains it keeps all its
 * districts, otherwise only its matching districts stay, and a city with neither goes.
 * Tree entries as get_filter_candidates answers them: {city, count, districts: [{name, count}]}.
 */
export function narrowLocationTree(tree, key) {
  if (!Array.isArray(tree)) return []
  if (!key) return tree
  const out = []
  for (const city of tree) {
    const districts = Array.isArray(city?.districts) ? city.districts : []
    if (labelMatches(city?.city, key)) out.push(city)
    else {
      const kept = districts.filter((d) => labelMatches(d?.name, key))
      if (kept.length) out.push({ ...city, districts: kept })
    }
  }
  return out
}

/**
 * Whether a filter dimension stays visible for the search text: its label matches, or one of
 * its values does (a timeline year, a camera, a place, a tag name).
 */
export function dimensionMatches(dim, label, key, data) {
  if (labelMatches(label, key)) return true
  if (dim === 'date') return (data.years || []).some((y) => labelMatches(y, key))
  if (dim === 'camera') return (data.cameras || []).some((c) => labelMatches(c, key))
  if (dim === 'location') {
    if ((data.locations || []).some((l) => labelMatches(l, key))) return true
    return narrowLocationTree(data.locationTree, key).length > 0
  }
  if (dim === 'tags') return (data.tagNames || []).some((n) => labelMatches(n, key))
  return false
}
