// newestLoad: the answers of one kind of request that may overlap (a panel opened again before
// the last load answered, a regeneration during a load): each request takes a turn, and only
// the newest turn's answer or failure lands, whatever order they come back in. `loading` is on
// while the newest turn runs.
import { ref } from 'vue'

export function newestLoad() {
  const loading = ref(false)
  let turn = 0
  /** Runs `request()`; `take(answer)` or `fail(error)` only while no later turn has started. */
  async function run(request, { take, fail }) {
    const mine = ++turn
    loading.value = true
    try {
      const answer = await request()
      if (mine === turn) take(answer)
    } catch (e) {
      if (mine === turn) fail(e)
    } finally {
      if (mine === turn) loading.value = false
    }
  }
  return { loading, run }
}
