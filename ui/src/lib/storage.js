// Local-storage access that treats absent, unreadable or malformed values as absent.
export function readJson(key) {
  try {
    const raw = globalThis.localStorage?.getItem(key)
    if (raw === null || raw === undefined) return null
    return JSON.parse(raw)
  } catch {
    return null
  }
}
export function readObject(key) {
  const v = readJson(key)
  return v && typeof v === 'object' && !Array.isArray(v) ? v : null
}
export function writeJson(key, value) {
  try {
    globalThis.localStorage?.setItem(key, JSON.stringify(value))
  } catch {
    /* storage full or unavailable: the value lives in memory only */
  }
}
export function readText(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null
  } catch {
    return null
  }
}
export function writeText(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value)
  } catch {
    /* ignored */
  }
}
