// Software updates in the page: the release notes read as lines, the sizes of the install
// progress, the version the user skipped (the background check announces it no more; the
// manual check still shows it) and the background check's timings.
import { writeText } from './storage.js'

export const LAST_UPDATE_CHECK_KEY = 'lastUpdateCheck'
export const SKIPPED_UPDATE_KEY = 'skippedUpdateVersion'
export const UPDATE_CHECK_EVERY_MS = 86400000
export const UPDATE_CHECK_DELAY_MS = 5000

/**
 * Release notes as lines to show, each trimmed, empty ones dropped: "【Heading】" is a section
 * heading, "· item" an item, anything else a lead paragraph. Plain texts, never markup.
 */
export function releaseNoteLines(body) {
  const lines = []
  for (const raw of String(body ?? '').split(/\r?\n/)) {
    const line = raw.trim()
    if (!line) continue
    const head = /^【(.*)】$/.exec(line)
    if (head) lines.push({ kind: 'section', text: head[1] })
    else if (line.startsWith('· ')) lines.push({ kind: 'item', text: line.slice(2).trim() })
    else lines.push({ kind: 'lead', text: line })
  }
  return lines
}

/** A download size in the install progress: 0 -> "0 B", 1536 -> "1.5 KB", 1048576 -> "1 MB". */
export function formatUpdateSize(n) {
  if (!(n > 0)) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB']
  let i = 0
  while (i < units.length - 1 && n >= 1024 ** (i + 1)) i++
  return `${(n / 1024 ** i).toFixed(1).replace(/\.0$/, '')} ${units[i]}`
}

/** The offered version the background check announces, or null (none, or the one skipped). */
export function announcedVersion(info, skipped) {
  if (!info?.available || typeof info.version !== 'string' || !info.version) return null
  return info.version === skipped ? null : info.version
}

/** Remembers `version` as skipped: the background check stays quiet about it. */
export function skipUpdateVersion(version) {
  if (typeof version === 'string' && version) writeText(SKIPPED_UPDATE_KEY, version)
}

// The reason a build made without an update feed answers the check with (the back end's text).
export const NO_FEED_REASON = '此版本未配置更新源，不会检查或安装更新'

/** The reason an update cannot be checked or installed, in the page's language where it is known. */
export function updateReasonText(reason, t) {
  if (reason === NO_FEED_REASON) return t('settings.update.noFeed')
  return typeof reason === 'string' ? reason : ''
}
