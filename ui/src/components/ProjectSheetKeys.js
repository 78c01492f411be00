// Keys shared by the project sheets, from a listener on the whole document while a sheet is shown:
// Escape closes, Cmd+Enter or Ctrl+Enter submits.
export const SITE_URL_EXAMPLE = 'http://localhost:3000'

export function sheetKeys({ close, submit }) {
  return (event) => {
    if (event.key === 'Escape') {
      close()
    } else if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
      event.preventDefault()
      submit()
    }
  }
}
