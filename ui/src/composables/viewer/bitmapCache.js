// Decoded display previews kept by path so that flipping back and forth repaints without
// decoding. Bounded by entry count and bytes (width × height × 4); eviction is a second-chance
// clock so a recently shown photo survives one pass. The photo on screen is never evicted.
export const CACHE_MAX_ENTRIES = 30
export const CACHE_BUDGET = 268435456
export const CACHE_BUDGET_LOW = 100663296

export function bitmapBytes(bmp) {
  const w = Number(bmp?.width) || 0
  const h = Number(bmp?.height) || 0
  return Math.max(1, w * h * 4)
}

/** A bitmap closes its pixels; an image element has nothing to release. */
export function releaseBitmap(bmp) {
  try {
    if (bmp && typeof bmp.close === 'function') bmp.close()
  } catch {
    /* already closed */
  }
}

export function createBitmapCache({ isDrawable = () => false, release = releaseBitmap, maxEntries = CACHE_MAX_ENTRIES } = {}) {
  const map = new Map()
  let order = []
  const recent = new Set()
  let hand = 0
  let total = 0
  let budget = CACHE_BUDGET

  function evictOne() {
    const steps = order.length * 2
    for (let i = 0; i < steps && order.length > 0; i++) {
      if (hand >= order.length) hand = 0
      const path = order[hand]
      if (!map.has(path)) {
        order.splice(hand, 1)
        continue
      }
      const bmp = map.get(path)
      if (isDrawable(bmp)) {
        hand++
        continue
      }
      if (recent.has(path)) {
        recent.delete(path)
        hand++
        continue
      }
      order.splice(hand, 1)
      recent.delete(path)
      map.delete(path)
      total -= bitmapBytes(bmp)
      release(bmp)
      if (hand >= order.length) hand = 0
      return true
    }
    return false
  }

  function trim() {
    while ((map.size > maxEntries || total > budget) && map.size > 1) {
      if (!evictOne()) break
    }
  }

  function insert(path, bmp) {
    const old = map.get(path)
    if (old !== undefined) {
      total -= bitmapBytes(old)
      if (old !== bmp && !isDrawable(old)) release(old)
      recent.add(path)
    } else {
      order.push(path)
    }
    map.set(path, bmp)
    total += bitmapBytes(bmp)
    trim()
  }

  function get(path) {
    const bmp = map.get(path)
    if (bmp !== undefined) recent.add(path)
    return bmp
  }

  /** "low" drops the budget to 96 MiB and evicts at once; any other level restores it. */
  function setMemoryLevel(level) {
    budget = level === 'low' ? CACHE_BUDGET_LOW : CACHE_BUDGET
    trim()
  }

  function clear() {
    for (const bmp of map.values()) release(bmp)
    map.clear()
    order = []
    recent.clear()
    hand = 0
    total = 0
  }

  return {
    insert,
    get,
    has: (path) => map.has(path),
    setMemoryLevel,
    clear,
    get size() { return map.size },
    get bytes() { return total },
    get budget() { return budget },
    paths: () => [...map.keys()],
  }
}
