// Albums as plain values: new ids, the text an album is shared and imported as, a smart
// album's photo row as a result record, and the lists that follow photos leaving the library.
// An album is { id, name, cover?, photos: [path], createdAt }.

export const SHARE_PREVIEW_CHARS = 500

/** A new album id: the time in base 36 and four random base-36 characters. */
export function newAlbumId(now = Date.now(), random = Math.random) {
  let tail = ''
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36)
  return now.toString(36) + tail
}

/** The album text for the clipboard and for import, indented by two spaces. */
export function albumShareText(album, now = new Date()) {
  return JSON.stringify({ type: 'photo-album', name: album.name, photos: album.photos, exportedAt: now.toISOString() }, null, 2)
}

/** The share text as the share dialog previews it: its first characters. */
export function sharePreview(text) {
  return text.length > SHARE_PREVIEW_CHARS ? `${text.slice(0, SHARE_PREVIEW_CHARS)}...` : text
}

/**
 * Pasted or read album text: { data } for an album, { error } with the message key
 * ('app.parseFailed' when it is no JSON, 'app.invalidAlbumData' when it is not an album).
 */
export function parseAlbumText(text) {
  let data
  try {
    data = JSON.parse(text)
  } catch {
    return { error: 'app.parseFailed' }
  }
  if (!data || typeof data !== 'object' || data.type !== 'photo-album' || !Array.isArray(data.photos)) return { error: 'app.invalidAlbumData' }
  return { data }
}

/** A smart album's photo row as a result record of the list. */
export function smartRowToResult(row) {
  const out = { path: row.path, similarity: 1 }
  for (const k of ['datetime', 'camera', 'lens', 'gps', 'location', 'width', 'height']) if (row[k] !== null && row[k] !== undefined) out[k] = row[k]
  if (row.rating) out.rating = row.rating
  return out
}

/** `name`, or when an album in `albums` already has it the first free "name (2)", "name (3)", ...: the form of the copies the album archive makes. */
export function freeAlbumName(name, albums) {
  const taken = new Set((Array.isArray(albums) ? albums : []).map((a) => a?.name))
  if (!taken.has(name)) return name
  for (let n = 2; ; n++) {
    const candidate = `${name} (${n})`
    if (!taken.has(candidate)) return candidate
  }
}

/** The distinct non-empty texts of a list, in their order. */
export const uniqueTexts = (list) => [...new Set((Array.isArray(list) ? list : []).filter((p) => typeof p === 'string' && p))]

/**
 * The album with `paths` added at its end (those it holds already once), its cover the first
 * photo when it had none; `added` counts the new ones.
 */
export function withPhotos(album, paths) {
  const have = new Set(album.photos)
  const fresh = uniqueTexts(paths).filter((p) => !have.has(p))
  const next = { ...album, photos: [...album.photos, ...fresh] }
  if (!next.cover && next.photos.length) next.cover = next.photos[0]
  return { album: next, added: fresh.length }
}

/** The album without the photos of `gone`; a cover among them gives way to the first photo left. */
export function withoutPhotos(album, gone) {
  const photos = album.photos.filter((p) => !gone.has(p))
  const coverGone = !!album.cover && gone.has(album.cover)
  if (photos.length === album.photos.length && !coverGone) return album
  const out = { ...album, photos }
  if (coverGone) {
    if (photos.length) out.cover = photos[0]
    else delete out.cover
  }
  return out
}

/** The album whose cover left: the first of its photos still there, or none. The photos stay. */
export function withCoverLeft(album, gone) {
  if (!album.cover || !gone.has(album.cover)) return album
  const out = { ...album }
  const next = album.photos.find((p) => !gone.has(p))
  if (next) out.cover = next
  else delete out.cover
  return out
}
