// The example address both project sheets show in their empty Site URL field.
export const SITE_URL_EXAMPLE = 'http://localhost:3000'
