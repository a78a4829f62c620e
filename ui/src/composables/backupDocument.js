// The backup document (version 1) composed from the synced stores, and its restore: sections
// are written one after another, each through one sync set (a transaction on the back end), so a
// failing section leaves that section as it was and the restore reports which ones were written.
// Only the four settings fields of the settings view travel: the AI key never leaves the machine.
import { commands } from '../ipc/commands.js'
import { t } from '../i18n/index.js'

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

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)
const isTextArray = (v) => Array.isArray(v) && v.every((x) => typeof x === 'string')

/**
 * Checks a parsed backup document; the first rule that fails gives its message in the UI
 * language: { valid: false, error } or { valid: true, data, summary }.
 */
export function validateBackup(doc) {
  const bad = (key, params) => ({ valid: false, error: t(`backup.${key}`, params ?? {}) })
  if (doc === null || typeof doc !== 'object') return bad('notJsonObject')
  if (typeof doc.exportedAt !== 'string') return bad('missingExportedAt')
  const version = typeof doc.version === 'number' ? doc.version : 1
  if (version > BACKUP_VERSION) return bad('versionTooNew', { version, supported: BACKUP_VERSION })
  if ('tags' in doc) {
    if (!isObject(doc.tags)) return bad('tagsMustBeObject')
    for (const [key, v] of Object.entries(doc.tags)) if (!isTextArray(v)) return bad('tagValueMustBeStringArray', { key })
  }
  if ('favorites' in doc && !isTextArray(doc.favorites)) return bad('favoritesMustBeArray')
  if ('albums' in doc) {
    if (!Array.isArray(doc.albums)) return bad('albumsMustBeArray')
    for (const [index, a] of doc.albums.entries()) {
      if (!isObject(a)) return bad('albumsMustBeObject', { index })
      if (typeof a.id !== 'string' || typeof a.name !== 'string') return bad('albumMissingFields', { index })
      if (!isTextArray(a.photos)) return bad('albumsPhotosMustBeArray', { index })
      if ('createdAt' in a && typeof a.createdAt !== 'number') return bad('albumsCreatedAtMustBeNumber', { index })
    }
  }
  if ('rotations' in doc) {
    if (!isObject(doc.rotations)) return bad('rotationsMustBeObject')
    for (const [key, v] of Object.entries(doc.rotations)) if (typeof v !== 'number') return bad('rotationsValueMustBeNumber', { key })
  }
  if ('settings' in doc && !isObject(doc.settings)) return bad('settingsMustBeObject')
  const data = { version, exportedAt: doc.exportedAt }
  if (typeof doc.appVersion === 'string') data.appVersion = doc.appVersion
  for (const k of BACKUP_SECTIONS) if (k in doc) data[k] = doc[k]
  const tagNames = new Set(Object.values(doc.tags ?? {}).flat())
  return {
    valid: true,
    data,
    summary: {
      tagCount: tagNames.size,
      favoriteCount: (doc.favorites ?? []).length,
      albumCount: (doc.albums ?? []).length,
      rotationCount: Object.keys(doc.rotations ?? {}).length,
      hasSettings: 'settings' in doc,
      exportedAt: doc.exportedAt,
      appVersion: data.appVersion,
    },
  }
}
