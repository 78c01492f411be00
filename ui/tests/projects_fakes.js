// The command bridge is the only stand-in: each test answers the commands it cares about.
import { projectsState } from '../src/stores/projects.js'
import { useServers } from '../src/stores/servers.js'

export { CLIPBOARD, DIALOG, OPEN, deferred, fakeBridge } from './fake_bridge.js'

export function resetStores() {
  projectsState.projects = []
  projectsState.loading = true
  useServers().running.clear()
}
