// The filter date picker's pure parts: the day grid of a month (Sunday first), the twelve
// years of a year page, moving the shown month, and where the pop-up goes beside its trigger.

const pad = (n) => String(n).padStart(2, '0')

export const POPUP = { width: 236, height: 300, margin: 8, gap: 4 }

/** Cells of a month (month 1 to 12), Sunday first: null for the blanks before and after. */
export function dayCells(year, month) {
  const first = new Date(year, month - 1, 1).getDay()
  const days = new Date(year, month, 0).getDate()
  const cells = Array.from({ length: first }, () => null)
  for (let d = 1; d <= days; d++) cells.push({ day: d, date: `${year}-${pad(month)}-${pad(d)}` })
  while (cells.length % 7) cells.push(null)
  return cells
}

/** The twelve years of the page that holds `year`: from year − (year mod 12). */
export function yearPage(year) {
  const start = year - (((year % 12) + 12) % 12)
  return Array.from({ length: 12 }, (_, i) => start + i)
}

/** The shown {year, month} moved by `months` (negative goes back), crossing years. */
export function shiftMonth({ year, month }, months) {
  const i = year * 12 + (month - 1) + months
  return { year: Math.floor(i / 12), month: (((i % 12) + 12) % 12) + 1 }
}

/** A YYYY-MM-DD (or YYYY-MM) value as {year, month}, or null. */
export function parseValue(value) {
  const m = String(value || '').match(/^(\d{4})-(\d{2})/)
  return m ? { year: Number(m[1]), month: Number(m[2]) } : null
}

/**
 * Where the pop-up goes: left-aligned with the trigger but kept inside the window, 4 px below
 * it or, when it would leave the window there, 4 px above (never closer than 8 px to the top).
 */
export function popupPosition(rect, viewport) {
  const { width, height, margin, gap } = POPUP
  const left = Math.max(margin, Math.min(rect.left, viewport.width - width - margin))
  let top = rect.bottom + gap
  if (top + height > viewport.height - margin) top = Math.max(margin, rect.top - gap - height)
  return { left, top }
}

/**
 * What a click on a field's trigger does: 'open', 'close', or 'keep'. A pop-up the page opened
 * for the user (the "to" field after a "from" date was picked) stays open at the click that
 * meant to open it, and becomes the user's own.
 */
export function triggerClick({ open, openedForUser }) {
  if (!open) return 'open'
  return openedForUser ? 'keep' : 'close'
}
