// The build against the loopback stand-in site (tools/devsite): its ports, the digests
// of the archives it serves and its test update key, all made when it is built.
#include "devsite_values.h"
#include "shell/build_settings.h"

namespace reelvane {

const BuildSettings& build_settings() {
    static const BuildSettings settings{
        .installers_base_url = DEVSITE_INSTALLERS_URL,
        .main_site_url = DEVSITE_MAIN_URL,
        .apex_domain = "localhost",
        .region_ar_url = DEVSITE_MAIN_URL,
        .region_br_url = DEVSITE_BR_URL,
        .region_na_url = DEVSITE_NA_URL,
        .region_eu_url = DEVSITE_EU_URL,
        .direct_storage_domain = "localhost",
        .demo_site_url = DEVSITE_DEMOSITE_URL,
        .demo_certificate = DEVSITE_TLS_CERT,
        .ffmpeg_archive_sha256 = DEVSITE_FFMPEG_SHA256,
        .obs_archive_sha256 = DEVSITE_OBS_SHA256,
        .hud_program_sha256 = DEVSITE_HUD_SHA256,
        .update_public_key = DEVSITE_UPDATE_PUBLIC_KEY,
    };
    return settings;
}

}  // namespace reelvane
