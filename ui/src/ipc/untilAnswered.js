// untilAnswered: a call asked again while its request gets no answer (see NetworkError). Whether
// a lost request reached the server is not known, so the call suits a command that refuses as
// busy a second one while the first runs (a long run); the wait then follows that run to its end.
import { errorKind, isNetworkError } from './ipc.js'

// Waits between tries to reach the back end again, the last one repeated.
export const CONTACT_RETRY_MS = [500, 1000, 2000, 4000]
const pause = (attempt) => new Promise((r) => setTimeout(r, CONTACT_RETRY_MS[Math.min(attempt, CONTACT_RETRY_MS.length - 1)]))

/**
 * Answers `call()`'s answer. On a lost answer: says so (`onContact(true)`), asks `reachable()` (a
 * cheap command) after each pause until the back end answers anything, says so (`onContact(false)`)
 * and asks the call again; a refusal as busy then answers once `runEnd()` (asked for before the
 * call, as the run's end may come before the refusal does) resolves. Answers null once `going()`
 * turns false (the caller gave up, or the run it waits for ended meanwhile).
 */
export async function untilAnswered(call, { reachable, going, onContact, runEnd }) {
  let ended = null
  for (let attempt = 0; ; ) {
    try {
      return await call()
    } catch (e) {
      if (ended && errorKind(e) === 'busy') return ended
      if (!isNetworkError(e)) throw e
    }
    onContact(true)
    do {
      await pause(attempt++)
      if (!going()) return null
    } while (!(await reachable().then(() => true, (e) => !isNetworkError(e))))
    onContact(false)
    ended = runEnd()
  }
}
