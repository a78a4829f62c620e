// The backup document (version 1) composed from the synced stores, and its restore: sections
// are written one after another, each through one sync set (a transaction on the back end), so a
// failing section leaves that section as it was and the restore reports which ones were written.
// Only the four settings fields of the settings view travel: the AI key never leaves the machine.
import { commands } from '../ipc/commands.js'

export const BACKUP_VERSION = 1
export const BACKUP_SECTIONS = ['tags', 'favorites', 'albums', 'rotations', 'settings']
const SETTINGS_FIELDS = ['theme', 'language', 'photos_per_page', 'image_dirs']

function pickSettings(settings) {
  const out = {}
  for (const k of SETTINGS_FIELDS) if (settings && k in settings) out[k] = settings[k]
  return out
}

/** The backup document's object, fields in their order. */
export async function composeBackup({ appVersion, now = new Date() } = {}, cmds = commands) {
  const [tags, favorites, albums, rotations, settings] = await Promise.all([
    cmds.syncGetTags(), cmds.syncGetFavorites(), cmds.syncGetAlbums(), cmds.syncGetRotations(), cmds.syncGetSettings(),
  ])
  const doc = { version: BACKUP_VERSION, exportedAt: now.toISOString() }
  if (typeof appVersion === 'string') doc.appVersion = appVersion
  doc.tags = tags?.tags ?? {}
  doc.favorites = favorites?.favorites ?? []
  doc.albums = albums?.albums ?? []
  doc.rotations = rotations?.rotations ?? {}
  doc.settings = pickSettings(settings)
  return doc
}

/** One section of the current data combined with the backup's ('merge' or 'replace'). */
export function combineSection(section, current, backup, mode) {
  // The back end merges settings itself: only the backup's own fields are sent.
  if (section === 'settings') return pickSettings(backup)
  if (mode === 'replace') return backup
  switch (section) {
    case 'tags': {
      const out = { ...current }
      for (const [path, names] of Object.entries(backup)) {
        const have = out[path] ? [...out[path]] : []
        for (const n of names) if (!have.includes(n)) have.push(n)
        out[path] = have
      }
      return out
    }
    case 'favorites':
      return [...current, ...backup.filter((p) => !current.includes(p))]
    case 'albums': {
      const byId = new Map(backup.map((a) => [a.id, a]))
      const out = current.map((a) => byId.get(a.id) ?? a)
      const known = new Set(current.map((a) => a.id))
      for (const a of backup) if (!known.has(a.id)) out.push(a)
      return out
    }
    case 'rotations':
      return { ...current, ...backup }
    default:
      return backup
  }
}

const STORE = {
  tags: { get: (c) => c.syncGetTags(), set: (c, v) => c.syncSetTags({ tags: v }), key: 'tags', empty: {} },
  favorites: { get: (c) => c.syncGetFavorites(), set: (c, v) => c.syncSetFavorites({ favorites: v }), key: 'favorites', empty: [] },
  albums: { get: (c) => c.syncGetAlbums(), set: (c, v) => c.syncSetAlbums({ albums: v }), key: 'albums', empty: [] },
  rotations: { get: (c) => c.syncGetRotations(), set: (c, v) => c.syncSetRotations({ rotations: v }), key: 'rotations', empty: {} },
  settings: { get: (c) => c.syncGetSettings(), set: (c, v) => c.syncSetSettings(v), key: null, empty: {} },
}

/**
 * Writes the sections the backup holds, in order; stops at the first that fails.
 * Answers { written: [sections], failed: null | { section, error } }.
 */
export async function restoreBackup(data, mode, cmds = commands) {
  const written = []
  for (const section of BACKUP_SECTIONS) {
    if (!(section in data) || data[section] == null) continue
    const store = STORE[section]
    try {
      const got = await store.get(cmds)
      const current = (store.key ? got?.[store.key] : got) ?? store.empty
      await store.set(cmds, combineSection(section, current, data[section], mode))
      written.push(section)
    } catch (e) {
      return { written, failed: { section, error: String(e?.message ?? e) } }
    }
  }
  return { written, failed: null }
}
