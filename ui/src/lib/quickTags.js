// The quick tags the search box offers: the names on most photos, or the popular searches
// while the library has no tags.

// The popular searches offered while the library has no tags, in this order.
export const DEFAULT_QUICK_TAGS = [
  ['Food', 'utensils'],
  ['Scenery', 'mountain'],
  ['Selfie', 'user'],
  ['Document', 'file-text'],
  ['Invoice', 'receipt'],
  ['IdCard', 'id-card'],
  ['Wechat', 'message-circle'],
  ['Contract', 'file-signature'],
  ['Baby', 'baby'],
  ['Sunset', 'sunset'],
  ['Cat', 'cat'],
  ['Travel', 'plane'],
]

// The eight names on most photos (ties in the order first met), else the defaults.
export function quickTagList(counts, aiTagNames, t) {
  if (!counts.size) return DEFAULT_QUICK_TAGS.map(([k, icon]) => ({ text: t(`app.quickTag${k}`), icon, kind: 'hot', isAi: false }))
  const ai = new Set(aiTagNames || [])
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8)
    .map(([text]) => ({ text, icon: null, kind: 'mine', isAi: ai.has(text) }))
}
