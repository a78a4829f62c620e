// What filled the list in view, as the result list records it, and what a change of the
// filters does with each: the list is asked again from the same source with the new
// conditions, or, for a list the client holds whole, narrowed where it is.
//
// A source is a plain record with a `kind`:
//   library    the default listing of the library (no condition);
//   composite  a composite search: `conditions`, and `words` when the box's words were searched;
//   text       the box's words in the photos' recognised text only (`words`);
//   meaning    the box's words by meaning, the text hits joined (`words`);
//   similar    photos like an example image (`by`: path, external or base64);
//   listing    a listing of its own (`listing`: date, tag, onThisDay, smartAlbum, or the kind of
//              a list named by paths: favorites, memories…), a date listing with its `year`, `month`, `day`.
// `whole`: the back end gave the list whole; the filters narrow it on the client only.
// `nextPage`: a list paged by its owner rather than by a search id takes its further pages so.

export const LIBRARY = Object.freeze({ kind: 'library' })

/** A browse of the library under `conditions`: the default listing when there are none. */
export const browseSource = (conditions = []) => (conditions.length ? Object.freeze({ kind: 'composite', conditions }) : LIBRARY)

/** A search of the box's words by the road it took (text, meaning, composite with its conditions). */
export function wordsSource(words, road, conditions = []) {
  return Object.freeze(road === 'composite' ? { kind: 'composite', conditions, words } : { kind: road, words })
}

/** A calendar day or month ({year, month, day} texts, day '' for a month). */
export const dateSource = ({ year, month, day }) => Object.freeze({ kind: 'listing', listing: 'date', year, month, day })

/** A listing the client holds whole (a tag, the favourites, named paths, on this day). */
export const wholeListing = (listing) => Object.freeze({ kind: 'listing', listing, whole: true })

/** Photos like an example image. */
export const similarSource = (by) => Object.freeze({ kind: 'similar', by, whole: true })

/** The box's words the source searched, or '' for a source that searched none. */
const wordsOf = (source) => source?.words || ''

/** The calendar day or month the source lists, or null. */
export const dayOf = (source) => (source?.listing === 'date' ? { year: source.year, month: source.month, day: source.day } : null)

/**
 * How a filter change takes the list again: 'words' (the same words searched under the new
 * conditions), 'day' (the calendar day or month under them), 'narrow' (a whole list, narrowed
 * on the client), or 'browse' (the library under them).
 */
export function againRoad(source) {
  if (source?.whole) return 'narrow'
  if (wordsOf(source)) return 'words'
  if (dayOf(source)) return 'day'
  return 'browse'
}
