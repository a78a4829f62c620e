// The photo calendar's and the sidebar timeline's pure parts: twelve month grids of one year
// (Monday first, heat levels against the year's busiest day, festival marks and a month's
// festival label within a width budget), the year to open on, and the timeline's retry pause.
// Kept free of Vue so that the tables of tests/calendarGrid.test.js drive them directly.
import { festivalMapForYear, festivalTier } from './festivals.js'

const pad = (n) => String(n).padStart(2, '0')

/** Years of the data (first four characters of each date), newest first. */
export function calendarYears(data) {
  const years = new Set()
  for (const date of Object.keys(data || {})) {
    const y = Number(date.slice(0, 4))
    if (Number.isFinite(y)) years.add(y)
  }
  return [...years].sort((a, b) => b - a)
}

/** The current year when it has photos, else the newest year that has some, else the current year. */
export function openingYear(years, now = new Date(), wanted = null) {
  if (wanted !== null && years.includes(wanted)) return wanted
  const current = now.getFullYear()
  if (!years.length || years.includes(current)) return current
  return years[0]
}

export function yearStats(data, year) {
  const prefix = `${year}-`
  let total = 0
  let days = 0
  let maxCount = 0
  let maxDate = null
  // The busiest day is the earliest of the days that share the highest count; the days are
  // compared as they come rather than sorted, a library's thousands of days each open.
  for (const date of Object.keys(data || {})) {
    if (!date.startsWith(prefix)) continue
    const n = Number(data[date]) || 0
    total += n
    days += 1
    if (n > maxCount || (n === maxCount && n > 0 && date < maxDate)) {
      maxCount = n
      maxDate = date
    }
  }
  return { total, days, maxCount, maxDate }
}

/** 0 without photos; then 1 to 4 by quarters of the year's maximum (a quarter exactly is 1). */
export function heatLevel(count, yearMax) {
  if (!count) return 0
  const r = count / (yearMax || 1)
  if (r > 0.75) return 4
  if (r > 0.5) return 3
  if (r > 0.25) return 2
  return 1
}

/** Estimated width of a label: 3 a space, 11 a CJK character, 6 any other. */
export function labelWidth(text) {
  let w = 0
  for (const ch of text) {
    if (ch === ' ') w += 3
    else if (ch.codePointAt(0) > 11904) w += 11
    else w += 6
  }
  return w
}

/** Festivals [{day, tier, name}] of one month as its label: statutory first, then by day, within the budget. */
export function festivalLabel(festivals, monthLabel) {
  if (!festivals.length) return ''
  const budget = 220 - labelWidth(monthLabel)
  const ranked = [...festivals].sort((a, b) => (a.tier === b.tier ? a.day - b.day : a.tier === 'statutory' ? -1 : 1))
  const taken = []
  let width = 0
  let skipped = false
  for (const f of ranked) {
    const w = labelWidth(f.name)
    if (!taken.length) {
      taken.push(f)
      width = w
    } else if (width + 12 + w <= budget) {
      taken.push(f)
      width += 12 + w
    } else skipped = true
  }
  taken.sort((a, b) => a.day - b.day)
  return taken.map((f) => f.name).join(' · ') + (skipped ? ' …' : '')
}

/**
 * Twelve {month, monthLabel, weeks, festivalLabel}; a cell is {day, date, count, level,
 * festivalKey, festivalTier} (day null for a blank). `t(key, params)` translates.
 */
export function monthGrids(year, data, t = (k, p) => (p ? `${k}:${JSON.stringify(p)}` : k)) {
  const y = Number(year)
  const festivals = festivalMapForYear(y)
  const max = yearStats(data, y).maxCount || 1
  const grids = []
  for (let month = 1; month <= 12; month++) {
    // A language that names its months (English) takes the name; the others number them.
    const monthLabel = t('app.monthShort', { n: month, name: String(t('app.monthNames')).split(' ')[month - 1] ?? String(month) })
    const first = new Date(y, month - 1, 1).getDay()
    const blanks = (first + 6) % 7
    const length = new Date(y, month, 0).getDate()
    const cells = Array.from({ length: blanks }, () => ({ day: null }))
    const monthFestivals = []
    for (let day = 1; day <= length; day++) {
      const date = `${y}-${pad(month)}-${pad(day)}`
      const count = Number(data?.[date]) || 0
      const festivalKey = festivals.get(`${month}-${day}`) || null
      const tier = festivalKey ? festivalTier(festivalKey) : null
      if (festivalKey) monthFestivals.push({ day, tier, name: t(festivalKey) })
      cells.push({ day, date, count, level: heatLevel(count, max), festivalKey, festivalTier: tier })
    }
    while (cells.length % 7) cells.push({ day: null })
    const weeks = []
    for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7))
    grids.push({ month, monthLabel, weeks, festivalLabel: festivalLabel(monthFestivals, monthLabel) })
  }
  return grids
}

/** The pause before timeline retry `retry` (0-based): 500 ms doubling up to 8 s; null after ten. */
export function timelineRetryDelay(retry) {
  if (retry >= 10) return null
  return Math.min(500 * 2 ** retry, 8000)
}

/** The timeline object as [{year, total, months: [{month, count}]}], newest year first. */
export function timelineYears(timeline) {
  return Object.keys(timeline || {})
    .sort()
    .reverse()
    .map((year) => {
      const months = Object.keys(timeline[year])
        .sort()
        .reverse()
        .map((month) => ({ month, count: Number(timeline[year][month]) || 0 }))
      return { year, total: months.reduce((s, m) => s + m.count, 0), months }
    })
}

/**
 * A day's tooltip: its date and photo count, with the festival after " · "; a festival day
 * without photos shows the date and the festival only; other days have none (null).
 */
export function calendarTooltipText(cell, t) {
  if (!cell?.date || (!cell.count && !cell.festivalKey)) return null
  const festival = cell.festivalKey ? t(cell.festivalKey) : ''
  if (!cell.count) return `${cell.date} · ${festival}`
  const text = t('app.calendarTooltip', { date: cell.date, n: cell.count })
  return festival ? `${text} · ${festival}` : text
}

/** Where the tooltip goes: the cell's horizontal centre, 6 px above its top. */
export const tooltipPlace = (rect) => ({ left: Math.round(rect.left + rect.width / 2), top: Math.round(rect.top - 6) })
