// Small text helpers shared by several views.
import { t, i18n } from '../i18n/index.js'
import { formatCount } from '../lib/numberFormat.js'

export function fileName(path) {
  const s = String(path || '')
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'))
  return i >= 0 ? s.slice(i + 1) : s
}

export function folderName(path) {
  const s = String(path || '').replace(/\/+$/, '')
  const i = s.lastIndexOf('/')
  const name = i >= 0 ? s.slice(i + 1) : s
  return name || String(path || '')
}

export function folderLocation(path) {
  const s = String(path || '').replace(/\/+$/, '')
  const i = s.lastIndexOf('/')
  const rest = i > 0 ? s.slice(0, i) : ''
  return rest || String(path || '')
}

/** The folder above `path` ('/' above a top-level folder, '' for no path). */
export function parentFolder(path) {
  const s = String(path || '').replace(/\/+$/, '')
  if (!s) return String(path || '') === '/' ? '/' : ''
  const i = s.lastIndexOf('/')
  return i <= 0 ? '/' : s.slice(0, i)
}

/**
 * The folder a dropped item stands for: a file gives its parent. `kind` ("dir" or "file") is
 * what the drop said the item is; without it a name with a dot is taken as a file.
 */
export function droppedFolder(path, kind = '') {
  const s = String(path || '').replace(/\/+$/, '')
  if (!s) return ''
  const i = s.lastIndexOf('/')
  const isFile = kind ? kind === 'file' : s.slice(i + 1).includes('.')
  if (!isFile) return s
  return i > 0 ? s.slice(0, i) : '/'
}

/** Estimated time of the folder settings: seconds to a catalogue text. */
export function formatDirEta(secs) {
  if (!(secs > 0)) return t('settings.directories.etaUnderMin')
  if (secs < 60) return t('settings.directories.etaSeconds', { n: secs })
  if (secs < 3600) return t('settings.directories.etaMinutes', { n: Math.ceil(secs / 60) })
  return t('settings.directories.etaHours', { n: (secs / 3600).toFixed(1) })
}

/** Remaining time of an indexing run, under `prefix` (scan or sourcePill keys). */
export function formatEta(secs, prefix = 'scan', suffixes = ['etaSeconds', 'etaMinutes', 'etaHours']) {
  if (secs < 60) return t(`${prefix}.${suffixes[0]}`, { n: Math.ceil(secs) })
  if (secs < 3600) return t(`${prefix}.${suffixes[1]}`, { n: Math.ceil(secs / 60) })
  return t(`${prefix}.${suffixes[2]}`, { n: (secs / 3600).toFixed(1) })
}

/** A count with the digit grouping of the UI's language. */
export const groupDigits = (n) => formatCount(n, i18n.global.locale.value)
