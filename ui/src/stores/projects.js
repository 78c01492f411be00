import { onMounted, reactive, toRefs } from 'vue'
import { invoke } from '../lib/bridge.js'

// One shared list of projects for the whole page, newest first, as list_projects answers it.
const state = reactive({ projects: [], loading: true })

export async function refresh() {
  state.loading = true
  try {
    state.projects = await invoke('list_projects')
  } catch (e) {
    state.projects = []
    console.warn('Failed to load projects:', e)
  } finally {
    state.loading = false
  }
}

// Replaces the list only when its JSON text changed, so polling redraws nothing when idle.
export async function silentRefresh() {
  try {
    const answer = await invoke('list_projects')
    if (JSON.stringify(answer) !== JSON.stringify(state.projects)) state.projects = answer
  } catch (e) {
    console.warn('Failed to poll projects:', e)
  }
}

export function useProjects() {
  onMounted(refresh)
  return { ...toRefs(state), refresh, silentRefresh }
}

// The shared state itself, for code outside components (and tests).
export const projectsState = state
