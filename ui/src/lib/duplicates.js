// Duplicate groups as the clean-up view reads and changes them: sizes and dates for display,
// the marks (a Set of paths to delete) kept or chosen per group, the deletion intents the byte
// check takes, and the groups and totals left after a deletion. Pure: every function answers a
// new value and changes none it is given.

export function formatFileSize(bytes) {
  const b = Number(bytes) || 0
  if (b < 1024) return `${b} B`
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB`
  if (b < 1073741824) return `${(b / 1048576).toFixed(1)} MB`
  return `${(b / 1073741824).toFixed(2)} GB`
}

/** What deleting all but a group's largest copy frees. */
export function dupGroupSaveable(group) {
  if (!group || group.photos.length < 2) return 0
  const largest = Math.max(...group.photos.map((p) => p.file_size || 0))
  return Math.max(0, (group.total_size || 0) - largest)
}

/** A grouped photo's date: month-day hour:minute of a full capture time, else its day. */
export function formatDupDate(datetime) {
  const d = String(datetime || '')
  return d.length >= 16 ? d.slice(5, 16) : d.slice(0, 10)
}

/** A scan's groups; an answer without its lists reads as none found (the view draws from them). */
export function answerGroups(answer) {
  return Array.isArray(answer?.groups) ? answer.groups.filter((g) => Array.isArray(g?.photos)) : []
}

/** The reclaim line's figures for the groups shown. */
export function groupTotals(groups) {
  return {
    groups: groups.length,
    photos: groups.reduce((n, g) => n + g.photos.length, 0),
    saveable: groups.reduce((n, g) => n + dupGroupSaveable(g), 0),
  }
}

/** The index of a group's photo with the highest `key` (the first of equals). */
export function bestIndex(group, key) {
  let best = 0
  group.photos.forEach((p, i) => {
    if (key(p) > key(group.photos[best])) best = i
  })
  return best
}

/** The marks with every photo of the group marked but the one at `keepIndex`. */
export function marksKeeping(marks, group, keepIndex) {
  const next = new Set(marks)
  group.photos.forEach((p, i) => {
    if (i === keepIndex) next.delete(p.path)
    else next.add(p.path)
  })
  return next
}

export function marksToggled(marks, path) {
  const next = new Set(marks)
  if (next.has(path)) next.delete(path)
  else next.add(path)
  return next
}

/** The bytes the marked photos hold, a path shown in two groups counted once. */
export function markedBytes(groups, marks) {
  let sum = 0
  const seen = new Set()
  for (const g of groups)
    for (const p of g.photos)
      if (marks.has(p.path) && !seen.has(p.path)) {
        seen.add(p.path)
        sum += Number(p.file_size) || 0
      }
  return sum
}

/** Whether the photo is the one its group keeps: the only one left unmarked once any is marked. */
export function isKeptPhoto(group, photo, marks) {
  if (marks.size === 0 || marks.has(photo.path)) return false
  return group.photos.filter((p) => !marks.has(p.path)).length === 1
}

/** One intent a group with marks: its type, the paths it keeps and the paths it deletes. */
export function deletionIntents(groups, marks) {
  const intents = []
  for (const g of groups) {
    const del = g.photos.filter((p) => marks.has(p.path)).map((p) => p.path)
    if (del.length === 0) continue
    intents.push({ group_type: g.group_type, keep: g.photos.filter((p) => !marks.has(p.path)).map((p) => p.path), delete: del })
  }
  return intents
}

/**
 * The intents the byte check takes (exact groups that keep a copy) and the paths risky
 * without reading a file: those of a group marked whole, which keeps no copy of its photo.
 */
export function splitIntents(intents) {
  return {
    exact: intents.filter((i) => i.group_type === 'exact' && i.keep.length > 0),
    whole: intents.filter((i) => i.keep.length === 0).flatMap((i) => i.delete),
  }
}

/** The groups without the deleted photos; a group left with one photo is no group. */
export function groupsWithout(groups, gone) {
  return groups
    .map((g) => {
      const photos = g.photos.filter((p) => !gone.has(p.path))
      if (photos.length === g.photos.length) return g
      return { ...g, photos, total_size: photos.reduce((n, p) => n + (Number(p.file_size) || 0), 0) }
    })
    .filter((g) => g.photos.length >= 2)
}
