// photoFacts: how the info panel writes a photo's file facts (format, size, folder, times, megapixels).

export function formatOf(path) {
  const m = /\.([A-Za-z0-9]+)$/.exec(String(path || '').split(/[\\/]/).pop() || '')
  if (!m) return ''
  const ext = m[1].toUpperCase()
  return ext === 'JPG' ? 'JPEG' : ext === 'TIF' ? 'TIFF' : ext
}

export function formatFileSize(bytes) {
  const n = Number(bytes)
  if (!Number.isFinite(n) || n <= 0) return ''
  if (n < 1024) return `${n} B`
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`
  return `${(n / 1073741824).toFixed(2)} GB`
}

export function folderOf(path) {
  const p = String(path || '').replace(/\\/g, '/')
  const cut = p.lastIndexOf('/')
  return cut > 0 ? p.slice(0, cut) : p
}

const two = (n) => String(n).padStart(2, '0')

/** Seconds since 1970 as local "YYYY-MM-DD hh:mm:ss"; empty when unknown. */
export function formatFileTime(secs) {
  const s = Number(secs)
  if (!Number.isFinite(s) || s <= 0) return ''
  const d = new Date(Math.round(s * 1000))
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

/** Megapixels with one decimal, or '' when a side is missing. */
export function megapixels(w, h) {
  const a = Number(w)
  const b = Number(h)
  if (!(a > 0) || !(b > 0)) return ''
  return (a * b / 1e6).toFixed(1)
}

/**
 * "lat,lon" with six decimals (about 0.1 m): the stored text carries a double's every digit.
 * A text that is not two numbers is shown as it is.
 */
export function formatGps(text) {
  if (text == null || text === '') return ''
  const parts = String(text).split(',').map((x) => x.trim())
  const nums = parts.map(Number)
  if (parts.length !== 2 || parts.some((x) => x === '') || !nums.every(Number.isFinite)) return String(text)
  return nums.map((n) => n.toFixed(6)).join(', ')
}
