#pragma once

#include <string>

#include "obs/obs_client_limits.h"
#include "obs/obs_instances.h"
#include "platform/image_names.h"

namespace reelvane {

// Values fixed when a reelvane executable is built. Each executable links exactly one
// translation unit that defines build_settings(), so a build against other servers
// (the loopback stand-in site) costs one file's compilation.
struct BuildSettings {
    std::string installers_base_url;  // INSTALLERS_BASE_URL: tools and the update manifest
    std::string main_site_url;        // MAIN_SITE_URL: the web application's fallback host
    std::string apex_domain;          // pages of this domain and its regional hosts may use the bridge
    std::string region_ar_url;        // the regional servers
    std::string region_br_url;
    std::string region_na_url;
    std::string region_eu_url;
    std::string direct_storage_domain;  // demo links on this host or its subdomains are fetched directly
    std::string demo_site_url;          // https base address of the demo site, without a trailing slash
    std::string demo_certificate;       // PEM trusted for demo downloads beside the system's; empty in the product
    std::string ffmpeg_archive_sha256;  // pinned digests of the downloaded tools
    std::string obs_archive_sha256;
    std::string hud_program_sha256;
    std::string update_public_key;  // minisign public key, 152 characters of Base64
    // The game, OBS and the HUD program run under these names; Steam is looked for by its own.
    platform::ImageNames image_names;
    obs::ObsInstances obs_instances = obs::ObsInstances::Single;  // whether OBS starts beside a user's
    obs::ObsClientLimits obs_client_limits;                       // how long OBS may take over an open session
};

const BuildSettings& build_settings();

}  // namespace reelvane
