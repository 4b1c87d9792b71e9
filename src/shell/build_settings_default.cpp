// The product build. The product's hosts, its release digests and its update-signing
// key belong to the release setup; until they are filled in, these placeholders keep
// their form but name nothing real (".invalid" hosts never resolve, all-zero digests
// and the all-zero key never match), so every download and update fails with a clear
// error instead of running anything unchecked. A build whose game, OBS and HUD program
// run under other image names (the desktop tests') defines REELVANE_GAME_IMAGE,
// REELVANE_OBS_IMAGE and REELVANE_HUD_IMAGE; it leaves a user's OBS open, so its OBS
// starts beside it.
#include "shell/build_settings.h"

namespace reelvane {

const BuildSettings& build_settings() {
    static const BuildSettings settings{
        .installers_base_url = "https://installers.reelvane-placeholder.invalid",
        .main_site_url = "https://reelvane-placeholder.invalid",
        .apex_domain = "reelvane-placeholder.invalid",
        .region_ar_url = "https://ar.reelvane-placeholder.invalid",
        .region_br_url = "https://br.reelvane-placeholder.invalid",
        .region_na_url = "https://na.reelvane-placeholder.invalid",
        .region_eu_url = "https://eu.reelvane-placeholder.invalid",
        .direct_storage_domain = "storage.reelvane-placeholder.invalid",
        .demo_site_url = "https://demos.reelvane-placeholder.invalid",
        .ffmpeg_archive_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
        .obs_archive_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
        .hud_program_sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
        .update_public_key =
            "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFB"
            "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK",
#ifdef REELVANE_GAME_IMAGE
        .image_names = {.game = REELVANE_GAME_IMAGE, .obs = REELVANE_OBS_IMAGE, .hud = REELVANE_HUD_IMAGE},
        .obs_instances = obs::ObsInstances::BesideOthers,
#endif
    };
    return settings;
}

}  // namespace reelvane
