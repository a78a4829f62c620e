// The backup document (version 1) composed from the synced stores, and its restore: sections
// are written one after another, each through one sync set (a transaction on the back end), so a
// failing section leaves that section as it was and the restore reports which ones were written
// (the back end has no undo for the ones before it; the user is told which those are).
// Only the four settings fields of the settings view travel: the AI key never leaves the machine.
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { t, i18n } from '../i18n/index.js'
import { readObject, writeJson } from '../lib/storage.js'
import { saveBackupToFile } from './albumFiles.js'
import { TAGS_KEY } from '../stores/tags.js'
import { FAVORITES_KEY } from '../stores/favorites.js'
import { LEGACY_ALBUMS_KEY } from '../stores/albums.js'
import { keyedText } from '../lib/pageText.js'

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
 * Answers { written: [sections], failed: null | { section, error } }; `onWritten(section, value)`
 * sees each section's combined value once it is stored. The stores save their sections whole
 * beside the restore, so `through(section, write, rebase)` runs a section's read and write in
 * that section's save line (a save answered after the restore's write would put the old state
 * back) and answers write()'s value; `rebase(held)` is the store's own state combined with the
 * backup the same way, for the store to hold from then on.
 */
export async function restoreBackup(data, mode, cmds = commands, { onWritten = () => {}, through = (_section, write) => write() } = {}) {
  const written = []
  for (const section of BACKUP_SECTIONS) {
    if (!(section in data) || data[section] == null) continue
    const store = STORE[section]
    const rebase = (held) => combineSection(section, held ?? store.empty, data[section], mode)
    try {
      const value = await through(section, async () => {
        const got = await store.get(cmds)
        const value = rebase(store.key ? got?.[store.key] : got)
        await store.set(cmds, value)
        return value
      }, rebase)
      written.push(section)
      onWritten(section, value)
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

// The document with the application's version, which only a failing shell leaves out.
async function composeCurrent(now, cmds) {
  const version = await cmds.appVersion().catch(() => undefined)
  return composeBackup({ appVersion: version, now }, cmds)
}

/**
 * The privacy tab's export: the document (two-space indented) written to a file the user picks,
 * then shown in its folder. Answers the path, or null when dismissed or failed (toasted).
 */
export async function exportBackup({ toast = () => {}, now = new Date(), cmds = commands } = {}) {
  try {
    const content = JSON.stringify(await composeCurrent(now, cmds), null, 2)
    const path = await saveBackupToFile(content, { title: t('settings.privacy.exportBackup'), now }, cmds)
    if (!path) return null
    toast(keyedText('settings.privacy.exportedTo', { path }), 'success')
    cmds.openInExplorer(path).catch(() => {})
    return path
  } catch (e) {
    console.error('Export failed:', e)
    toast(keyedText('settings.privacy.exportFailed'), 'error')
    return null
  }
}

/** A backup file's text checked: { valid: false, error } (the toast's text) or validateBackup's answer. */
export function readBackupText(text) {
  let doc
  try {
    doc = JSON.parse(text)
  } catch {
    return { valid: false, error: t('settings.privacy.importInvalidJson') }
  }
  const r = validateBackup(doc)
  return r.valid ? r : { valid: false, error: t('settings.privacy.importFailed', { msg: r.error }) }
}

// A section as the preview dialog names it, and a list of them in the UI language.
const sectionName = (section) => t(`dialogs.backupPreview.${section}`)
const sectionList = (sections) => new Intl.ListFormat(i18n.global.locale.value, { type: 'conjunction' }).format(sections.map(sectionName))

/**
 * The question a replacing import asks first: the sections the backup replaces, and what of
 * them the user holds now (`current`: { tags: photos tagged, favorites, albums }) that goes.
 */
export function replaceQuestion(data, current) {
  const sections = BACKUP_SECTIONS.filter((k) => k in data && data[k] != null)
  const counted = { tags: 'replaceNowTags', favorites: 'replaceNowFavorites', albums: 'replaceNowAlbums' }
  const now = sections.filter((k) => counted[k] && current[k] > 0).map((k) => t(`settings.privacy.${counted[k]}`, { n: current[k] }, current[k]))
  const list = new Intl.ListFormat(i18n.global.locale.value, { type: 'conjunction' })
  return {
    title: t('settings.privacy.replaceConfirmTitle'),
    desc: now.length
      ? t('settings.privacy.replaceConfirmDesc', { sections: sectionList(sections), now: list.format(now) })
      : t('settings.privacy.replaceConfirmDescPlain', { sections: sectionList(sections) }),
    confirmText: t('settings.privacy.replaceConfirmBtn'),
    danger: true,
  }
}

// The browser's copies of three sections, kept beside the bridge for older readers.
const LEGACY_KEYS = { tags: TAGS_KEY, favorites: FAVORITES_KEY, albums: LEGACY_ALBUMS_KEY }

/**
 * Applies a checked backup ('merge' or 'replace'), then tells the window to reload what it
 * shows (`backup-imported`) whenever anything was written. Toasts the outcome; answers
 * restoreBackup's report. `through` goes to restoreBackup.
 */
export async function importBackup(data, mode, { toast = () => {}, cmds = commands, through } = {}) {
  let report
  try {
    report = await restoreBackup(data, mode, cmds, {
      through,
      onWritten: (section, value) => LEGACY_KEYS[section] && writeJson(LEGACY_KEYS[section], value),
    })
  } catch (e) {
    report = { written: [], failed: { section: '', error: errorText(e) } }
  }
  if (report.written.length) await cmds.emitEvent('backup-imported').catch((e) => console.warn('backup-imported not sent:', e))
  if (report.failed) {
    console.error('Import write failed:', report.failed)
    const where = report.failed.section ? `${sectionName(report.failed.section)}: ` : ''
    const msg = where + report.failed.error
    // Nothing is taken back: once a section is written, the user is told which ones the backup
    // replaced and which it left as they were.
    const notWritten = BACKUP_SECTIONS.filter((k) => k in data && data[k] != null && !report.written.includes(k))
    if (report.written.length) toast(keyedText('settings.privacy.importPartial', { msg, written: sectionList(report.written), notWritten: sectionList(notWritten) }), 'error')
    else toast(keyedText('settings.privacy.importWriteFailed', { msg }), 'error')
  } else {
    toast(keyedText(mode === 'replace' ? 'settings.privacy.importReplaced' : 'settings.privacy.importMerged'), 'success')
  }
  return report
}

/** A backup time as the preview and the privacy tab show it, the same in every UI language. */
export function formatBackupTime(iso) {
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return String(iso ?? '')
  return d.toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })
}

export const AUTO_BACKUP_KEY = 'auto_backup_config'
export const AUTO_BACKUP_EVERY_MS = 604800000
// How often the window that stays open looks whether the automatic backup is due.
export const AUTO_BACKUP_CHECK_MS = 3600000

/** The automatic backup's settings: { enabled, dir, lastBackupAt }, defaults when unreadable. */
export function readAutoBackupConfig() {
  const c = readObject(AUTO_BACKUP_KEY) || {}
  return {
    enabled: c.enabled === true,
    dir: typeof c.dir === 'string' ? c.dir : '',
    lastBackupAt: typeof c.lastBackupAt === 'string' ? c.lastBackupAt : '',
  }
}
export function writeAutoBackupConfig(config) {
  writeJson(AUTO_BACKUP_KEY, { enabled: !!config.enabled, dir: config.dir || '', lastBackupAt: config.lastBackupAt || '' })
}

/**
 * The weekly automatic backup: when enabled with a folder and the last one is 7 days old (or
 * never made, or unreadable), the compact document goes into the folder. A failure is logged
 * and leaves the last time as it was, so the next check tries again. Answers the written path,
 * or null.
 */
export async function runAutoBackup({ now = new Date(), cmds = commands } = {}) {
  const config = readAutoBackupConfig()
  if (!config.enabled || !config.dir) return null
  const last = config.lastBackupAt ? Date.parse(config.lastBackupAt) : NaN
  if (Number.isFinite(last) && now.getTime() - last < AUTO_BACKUP_EVERY_MS) return null
  try {
    const content = JSON.stringify(await composeCurrent(now, cmds))
    const path = await cmds.writeBackupToDir(config.dir, content)
    writeAutoBackupConfig({ ...readAutoBackupConfig(), lastBackupAt: now.toISOString() })
    console.info('[AutoBackup] 已自动备份: ' + path)
    return path
  } catch (e) {
    console.warn('[AutoBackup] 自动备份失败:', e)
    return null
  }
}
