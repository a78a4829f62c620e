// Pure pieces of the settings panel: the close choice and its stored form, byte sizes, the
// change log read as releases (plain texts: the page shows them as text, never as markup), and
// the what's-new check that shows each version's notes once.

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
 * an item. Everything stays a plain string.
 */
export function parseChangelog(text) {
  const releases = []
  let release = null
  let section = null
  for (const raw of String(text || '').split(/\r?\n/)) {
    const line = raw.trimEnd()
    const head = /^##\s+\[([^\]]+)\](?:\s*-\s*(.+))?$/.exec(line)
    if (head) {
      release = { version: head[1].trim(), date: head[2] ? head[2].trim() : '', sections: [] }
      section = null
      releases.push(release)
      continue
    }
    if (!release) continue
    const sub = /^###\s+(.+)$/.exec(line)
    if (sub) {
      section = { title: sub[1].trim(), items: [] }
      release.sections.push(section)
      continue
    }
    const item = /^\s*-\s+(.+)$/.exec(line)
    if (item) {
      if (!section) {
        section = { title: '', items: [] }
        release.sections.push(section)
      }
      section.items.push(item[1].trim())
    }
  }
  return releases
}

export const WHATS_NEW_KEY = 'whats_new_seen_version'

/** True when `version`'s notes have not been shown yet; marks them shown. */
export function takeWhatsNew(version, storage = globalThis.localStorage) {
  if (!version) return false
  try {
    if (storage?.getItem(WHATS_NEW_KEY) === version) return false
    storage?.setItem(WHATS_NEW_KEY, version)
  } catch {
    return false
  }
  return true
}

/** The progress bar's text for one update message. */
export function progressPercent(p) {
  return p && Number.isFinite(p.percent) ? Math.max(0, Math.min(100, p.percent)) : 0
}
