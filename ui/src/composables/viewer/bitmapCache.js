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

// One eviction by the clock over `k` ({map, order, recent, hand, total}): a photo shown since
// the hand last passed gets a second chance, the drawable is skipped. Answers whether one went.
function evictOne(k, isDrawable, release) {
  const steps = k.order.length * 2
  for (let i = 0; i < steps && k.order.length > 0; i++) {
    if (k.hand >= k.order.length) k.hand = 0
    const path = k.order[k.hand]
    if (!k.map.has(path)) {
      k.order.splice(k.hand, 1)
      continue
    }
    const bmp = k.map.get(path)
    if (isDrawable(bmp)) {
      k.hand++
      continue
    }
    if (k.recent.has(path)) {
      k.recent.delete(path)
      k.hand++
      continue
    }
    k.order.splice(k.hand, 1)
    k.recent.delete(path)
    k.map.delete(path)
    k.total -= bitmapBytes(bmp)
    release(bmp)
    if (k.hand >= k.order.length) k.hand = 0
    return true
  }
  return false
}

export function createBitmapCache({ isDrawable = () => false, release = releaseBitmap, maxEntries = CACHE_MAX_ENTRIES } = {}) {
  const k = { map: new Map(), order: [], recent: new Set(), hand: 0, total: 0, budget: CACHE_BUDGET }
  const { map, recent } = k

  function trim() {
    while ((map.size > maxEntries || k.total > k.budget) && map.size > 1) {
      if (!evictOne(k, isDrawable, release)) break
    }
  }

  function insert(path, bmp) {
    const old = map.get(path)
    if (old !== undefined) {
      k.total -= bitmapBytes(old)
      if (old !== bmp && !isDrawable(old)) release(old)
      recent.add(path)
    } else {
      k.order.push(path)
    }
    map.set(path, bmp)
    k.total += bitmapBytes(bmp)
    trim()
  }

  function get(path) {
    const bmp = map.get(path)
    if (bmp !== undefined) recent.add(path)
    return bmp
  }

  /** "low" drops the budget to 96 MiB and evicts at once; any other level restores it. */
  function setMemoryLevel(level) {
    k.budget = level === 'low' ? CACHE_BUDGET_LOW : CACHE_BUDGET
    trim()
  }

  function clear() {
    for (const bmp of map.values()) release(bmp)
    map.clear()
    k.order = []
    recent.clear()
    k.hand = 0
    k.total = 0
  }

  return {
    insert,
    get,
    has: (path) => map.has(path),
    setMemoryLevel,
    clear,
    get size() { return map.size },
    get bytes() { return k.total },
    get budget() { return k.budget },
    paths: () => [...map.keys()],
  }
}
