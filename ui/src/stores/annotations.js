import { reactive, toRefs } from 'vue'
import { errorText, invoke } from '../lib/bridge.js'

// One shared list of the open project's annotations, newest first, as list_annotations answers it.
// Records are always replaced whole.
const state = reactive({ annotations: [], loading: false, error: null })

// Listings may overlap (poll, selection, port change): the last to answer sets the list, and
// `loading` stays on until none is under way.
let pending = 0
// The project the list belongs to. A listing of another project that answers late (the view was
// switched meanwhile) must not put that project's tasks on screen.
let listedProject = null

export async function fetchAnnotations(projectId) {
  if (listedProject !== projectId) {
    listedProject = projectId
    state.annotations = []
  }
  pending += 1
  state.loading = true
  state.error = null
  try {
    const list = await invoke('list_annotations', { projectId })
    if (listedProject === projectId) state.annotations = Array.isArray(list) ? list : []
  } catch (e) {
    if (listedProject === projectId) {
      state.error = errorText(e)
      state.annotations = []
    }
    console.warn('[annotations] Could not list annotations:', e)
  } finally {
    pending -= 1
    state.loading = pending > 0
  }
}

// A fresh copy of one annotation; the shared list is left alone. None when absent or on failure.
export async function fetchAnnotation(projectId, annotationId) {
  try {
    const list = await invoke('list_annotations', { projectId })
    return (Array.isArray(list) && list.find((a) => a && a.id === annotationId)) || null
  } catch (e) {
    console.warn('[annotations] Could not read annotation:', e)
    return null
  }
}

// Posts to the project server; the annotation of a 2xx answer, otherwise none.
async function post(port, token, annotationId, action, body) {
  const url = `http://localhost:${port}/annotations/${encodeURIComponent(annotationId)}/${action}`
  const headers = { Authorization: `Bearer ${token}` }
  const init = { method: 'POST', headers }
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  try {
    const res = await fetch(url, init)
    if (!res.ok) {
      let detail = ''
      try {
        detail = (await res.json())?.error ?? ''
      } catch {
        // a body that is not JSON says nothing more
      }
      console.warn(`[annotations] ${action} answered ${res.status}`, detail)
      return null
    }
    return await res.json()
  } catch (e) {
    console.warn(`[annotations] ${action} failed:`, e)
    return null
  }
}

export const reply = (port, token, annotationId, text) => post(port, token, annotationId, 'reply', { feedback: text })
export const approve = (port, token, annotationId) => post(port, token, annotationId, 'approve')
export const reject = (port, token, annotationId) => post(port, token, annotationId, 'reject')

export function useAnnotations() {
  return { ...toRefs(state), fetchAnnotations, fetchAnnotation, reply, approve, reject }
}

// The shared state itself, for code outside components (and tests).
export const annotationsState = state
