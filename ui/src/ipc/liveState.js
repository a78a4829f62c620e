// Process-wide live values the shell sets from the back end's watches.
import { ref, computed } from 'vue'

export const memoryLevel = ref('normal')
export function setMemoryLevel(level) {
  memoryLevel.value = level === 'low' ? 'low' : 'normal'
}

export const powerState = ref({ on_battery: false, battery_percent: -1, thermal_throttled: false })
export function setPowerState(s) {
  powerState.value = {
    on_battery: !!s?.on_battery,
    battery_percent: typeof s?.battery_percent === 'number' ? s.battery_percent : -1,
    thermal_throttled: !!s?.thermal_throttled,
  }
}
export const lowBattery = computed(
  () => powerState.value.on_battery && (powerState.value.battery_percent < 0 || powerState.value.battery_percent <= 20),
)
