// Lookups into the product identity (`appInfo`). Pure functions; no DOM.

// The platform section this build reads.
export const PLATFORM_KEY = 'mac';

// Absent means: missing, null, false, 0 or "" (JavaScript falsiness of JSON
// values). Empty objects and arrays count as present.
export function isPresent(value) {
  return Boolean(value);
}

// The top-level value of `key` when present, else the value in the "mac"
// section as it is (an empty text there is still a value), else undefined.
export function profileValue(appInfo, key) {
  if (appInfo && isPresent(appInfo[key])) return appInfo[key];
  const section = appInfo && appInfo[PLATFORM_KEY];
  if (section && typeof section === 'object') return section[key];
  return undefined;
}

// The arguments of the `install` command. An absent value stays undefined so
// the key disappears from the JSON and the call fails with an argument error.
export function installArgs(appInfo) {
  return {
    name: profileValue(appInfo, 'name'),
    appId: profileValue(appInfo, 'appId'),
    feedUrl: profileValue(appInfo, 'feedURL'),
    business: profileValue(appInfo, 'business'),
    product: profileValue(appInfo, 'app'),
    brand: profileValue(appInfo, 'brand'),
  };
}

// The arguments of `write_extra_app_info`, or null when the profile carries
// no extra information.
export function extraInfoArgs(appInfo) {
  if (!appInfo || !isPresent(appInfo.extraInfo)) return null;
  return {
    name: profileValue(appInfo, 'name'),
    info: JSON.stringify(profileValue(appInfo, 'extraInfo')),
  };
}
