// Pure pieces of the settings panel: the close choice and its stored form, byte sizes, the
// change log read as releases (plain texts: the page shows them as text, never as markup), the
// what's-new check that shows each version's notes once, the update error texts, the maker's
// links (web addresses only), the grid size's stored form and the data locations.

/** The back end's close behaviour for a choice of `minimize`, `exit` or `ask`. */
export function behaviorForChoice(choice, showTrayIcon) {
  return {
    minimize_on_close: choice === 'minimize',
    show_tray_icon: !!showTrayIcon,
    close_action_prompted: choice !== 'ask',
  }
}

/** The choice a stored close behaviour stands for; undecided is `ask` whatever else it holds. */
export function choiceForBehavior(b) {
  if (!b || !b.close_action_prompted) return 'ask'
  return b.minimize_on_close ? 'minimize' : 'exit'
}

/** 1,572,864 -> "1.5 MB"; 153,600,000 -> "146 MB"; 0 or less -> "0 B". */
export function formatBytes(n) {
  if (!(n > 0)) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB']
  let i = 0
  let v = n
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 || v >= 100 ? Math.floor(v) : v.toFixed(1)} ${units[i]}`
}

/**
 * CHANGELOG.md as releases: "## [version] - date" opens one, "### Section" a section, "- item"
 * an item with the indented lines that follow it (pairs of asterisks dropped). A "Technical" section is left out with its items, and
 * the "Unreleased" entry keeps no sections. Everything stays a plain string.
 */
export function parseChangelog(text) {
  const releases = []
  let release = null
  let section = null
  let blankBefore = false
  for (const raw of String(text || '').split(/\r?\n/)) {
    const line = raw.trimEnd()
    if (!line) {
      blankBefore = true
      continue
    }
    const afterBlank = blankBefore
    blankBefore = false
    const head = /^##\s+\[([^\]]+)\](?:\s*-\s*(.+))?$/.exec(line)
    if (head) {
      release = { version: head[1].trim(), date: head[2] ? head[2].trim() : '', sections: [] }
      section = null
      releases.push(release)
      continue
    }
    if (!release || release.version === 'Unreleased') continue
    const sub = /^###\s+(.+)$/.exec(line)
    if (sub) {
      const title = sub[1].trim()
      section = { title, items: [] }
      if (title !== 'Technical') release.sections.push(section)
      continue
    }
    const item = /^\s*-\s+(.+)$/.exec(line)
    if (item) {
      if (!section) {
        section = { title: '', items: [] }
        release.sections.push(section)
      }
      section.items.push(item[1].replaceAll('**', '').trim())
      continue
    }
    // An item wrapped onto indented lines goes on there: its words are one item.
    const more = /^\s+(\S.*)$/.exec(line)
    if (more && section?.items.length && !afterBlank) section.items[section.items.length - 1] += ` ${more[1].replaceAll('**', '').trim()}`
  }
  return releases
}

// A version's dotted numbers and its pre-release identifiers ("v1.2.0-beta.2+build" -> [1, 2, 0]
// and ['beta', '2']); a leading "v" and the build metadata do not count.
function versionParts(v) {
  const text = String(v ?? '').trim().replace(/^v/i, '').split('+')[0]
  const cut = text.indexOf('-')
  const core = (cut >= 0 ? text.slice(0, cut) : text).split('.')
  return { core: core.map((x) => (/^\d+$/.test(x) ? Number(x) : 0)), pre: cut >= 0 ? text.slice(cut + 1).split('.') : [] }
}

/**
 * -1, 0 or 1, in the order of semantic versions: the dotted numbers part by part (a missing or
 * non-numeric part counts 0), then a pre-release before its release, pre-release identifiers
 * compared numerically where both are numbers, else as text, a number before a word.
 */
export function compareVersions(a, b) {
  const pa = versionParts(a)
  const pb = versionParts(b)
  for (let i = 0; i < Math.max(pa.core.length, pb.core.length); i++) {
    const x = pa.core[i] ?? 0
    const y = pb.core[i] ?? 0
    if (x !== y) return x < y ? -1 : 1
  }
  if (!pa.pre.length || !pb.pre.length) return pa.pre.length === pb.pre.length ? 0 : pa.pre.length ? -1 : 1
  for (let i = 0; i < Math.max(pa.pre.length, pb.pre.length); i++) {
    const x = pa.pre[i]
    const y = pb.pre[i]
    if (x === undefined || y === undefined) return x === undefined ? -1 : 1
    if (x === y) continue
    const nx = /^\d+$/.test(x)
    const ny = /^\d+$/.test(y)
    if (nx && ny) return Number(x) < Number(y) ? -1 : 1
    if (nx !== ny) return nx ? -1 : 1
    return x < y ? -1 : 1
  }
  return 0
}

/**
 * The releases what's-new shows: those after `since` up to the running version (the upper
 * bound only once that is known); without `since`, the newest entry alone.
 */
export function whatsNewReleases(releases, since, running) {
  if (!since) return releases.slice(0, 1)
  return releases.filter(
    (r) => r.version !== 'Unreleased' && compareVersions(r.version, since) > 0 && (!running || compareVersions(r.version, running) <= 0),
  )
}

/** Items grouped by section title over all releases, titles in the order they first occur. */
export function groupBySection(releases) {
  const groups = new Map()
  for (const r of releases) {
    for (const s of r.sections) {
      if (!s.items.length) continue
      if (!groups.has(s.title)) groups.set(s.title, { title: s.title, items: [] })
      s.items.forEach((text, index) => groups.get(s.title).items.push({ text, version: r.version, index, section: s.title }))
    }
  }
  return [...groups.values()]
}

// Section titles the catalogue names; the others are shown as written.
export const SECTION_KEYS = {
  Added: 'dialogs.whatsNew.section.added',
  Fixed: 'dialogs.whatsNew.section.fixed',
  Changed: 'dialogs.whatsNew.section.changed',
  功能更新: 'dialogs.whatsNew.section.feature',
  关键修复: 'dialogs.whatsNew.section.fixed',
  性能提升: 'dialogs.whatsNew.section.performance',
}
const ITEM_KINDS = { 功能更新: 'feature', 关键修复: 'fixed', Fixed: 'fixed', 性能提升: 'performance', Added: 'added' }

/** The catalogue key that may translate one item ("dialogs.whatsNew.log.v0_13_0.fixed.2"), or null. */
export function itemKey(version, section, index) {
  const kind = ITEM_KINDS[section]
  return kind ? `dialogs.whatsNew.log.v${String(version).replaceAll('.', '_')}.${kind}.${index}` : null
}

export const WHATS_NEW_KEY = 'lastSeenVersion'

/**
 * The what's-new check at start: the version whose successors are to be shown, or null. A
 * fresh install (nothing seen yet), a user still in the first-run guide and a build older than
 * the one seen (a downgrade, or another build's page memory) see nothing; the running version
 * is remembered either way, so each version's notes show once.
 */
export function takeWhatsNew(version, onboardingDone, storage = globalThis.localStorage) {
  if (!version) return null
  try {
    const seen = storage?.getItem(WHATS_NEW_KEY) ?? null
    if (seen === version) return null
    storage?.setItem(WHATS_NEW_KEY, version)
    return seen && onboardingDone && compareVersions(version, seen) > 0 ? seen : null
  } catch {
    return null
  }
}

/** The text shown for a failed check or install: the busy refusal as it is, else a kind of failure. */
export function updateErrorText(e, t) {
  const text = typeof e === 'string' ? e : typeof e?.message === 'string' ? e.message : String(e)
  if (text.includes('正在进行中') || text.includes('等待完成后再更新')) return text
  const lower = text.toLowerCase()
  if (['network', 'fetch', 'timeout', 'econnrefused'].some((w) => lower.includes(w))) return t('settings.update.errNetwork')
  return t('settings.update.errGeneric')
}

/** True for an absolute http or https address, the only ones the about tab opens. */
export function isWebAddress(url) {
  if (typeof url !== 'string' || !url) return false
  try {
    const u = new URL(url)
    return (u.protocol === 'http:' || u.protocol === 'https:') && !!u.hostname
  } catch {
    return false
  }
}

// The maker's web site and user group. Unknown for this build: empty, so their links stay hidden.
export const MAKER = Object.freeze({ site: '', groupNumber: '', groupJoinUrl: '' })

const PAGES = [
  ['website', null, 'settings.about.website'],
  ['changelog', '/changelog', 'settings.about.changelog'],
  ['support', '/support', 'settings.about.support'],
  ['privacy', '/privacy', 'dialogs.legal.privacy'],
  ['terms', '/terms', 'dialogs.legal.terms'],
]

/** The about tab's links under `site` (zh-TW pages under "/zh-tw"); none unless `site` is a web address. */
export function makerLinks(site, locale) {
  if (!isWebAddress(site)) return []
  const base = site.replace(/\/+$/, '')
  return PAGES.map(([id, path, key]) => ({ id, key, url: path ? `${base}${locale === 'zh-TW' ? '/zh-tw' : ''}${path}` : site }))
}

// The general tab's grid sizes, smallest first.
export const GRID_SIZES = ['small', 'medium', 'large']

/**
 * `app_settings` as the general tab writes it: theme, language and grid size, with the exact
 * pixel width kept only when one was stored as a number before.
 */
export function appSettingsRecord({ theme, language, thumbnailSize }, before) {
  const next = { theme, language, thumbnailSize }
  if (before && typeof before.thumbMinPx === 'number') next.thumbMinPx = before.thumbMinPx
  return next
}

/** The data locations under the data folder `dir` (joined with "/"); none until it is known. */
export function dataLocations(dir, backupDir) {
  if (typeof dir !== 'string' || !dir) return []
  const a = dir.length > 1 ? dir.replace(/\/+$/, '') : dir
  const list = [
    { key: 'main', nameKey: 'settings.privacy.dataLocMain', path: a },
    { key: 'index', nameKey: 'settings.privacy.dataLocIndex', path: `${a}/vec.f16` },
    { key: 'db', nameKey: 'settings.privacy.dataLocDb', path: `${a}/photo_db.sqlite` },
    { key: 'thumb', nameKey: 'settings.privacy.dataLocThumb', path: `${a}/thumbnails` },
    { key: 'models', nameKey: 'settings.privacy.dataLocModels', path: `${a}/models` },
  ]
  if (typeof backupDir === 'string' && backupDir) list.push({ key: 'backup', nameKey: 'settings.privacy.dataLocBackup', path: backupDir })
  return list
}

/** The progress bar's text for one update message. */
export function progressPercent(p) {
  return p && Number.isFinite(p.percent) ? Math.max(0, Math.min(100, p.percent)) : 0
}
