/*
 * Builds this build's single Settings record from the LARKWELL_ macros of the generated build
 * header, adding fixed time, rate and feed-size limits and an empty extra certificate file.
 */
#include "core/settings.h"

#include "larkwell/build_settings.h"

namespace larkwell {

const Settings& build_settings() {
    // A function-local static is built once, on the first call and thread-safely, so every call
    // returns a reference to the same record.
    static const Settings settings{
        .product_name = LARKWELL_PRODUCT_NAME,
        .version = LARKWELL_VERSION,
        .description = LARKWELL_DESCRIPTION,
        .bundle_id = LARKWELL_BUNDLE_ID,
        .site_origin = LARKWELL_SITE_ORIGIN,
        .config_origin = LARKWELL_CONFIG_ORIGIN,
        .alt_download_host = LARKWELL_ALT_DOWNLOAD_HOST,
        .bugreport_origin = LARKWELL_BUGREPORT_ORIGIN,
        .report_email = LARKWELL_REPORT_EMAIL,
        .dummy_base_url = LARKWELL_DUMMY_BASE_URL,
        .feed_public_keys = LARKWELL_FEED_PUBLIC_KEYS,
        .min_release_version = LARKWELL_MIN_RELEASE_VERSION,
        .extra_ca_file = "",
        .feed_timeout_secs = 30,
        .download_timeout_secs = 90,
        .min_rate_bytes_per_sec = 1024,
        .min_rate_window_secs = 60,
        .max_feed_bytes = 16 * 1024 * 1024,
    };
    return settings;
}

}  // namespace larkwell
