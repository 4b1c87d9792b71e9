/*
 * Removes a download's archive file and unpack folder when the scratch object goes out of scope.
 */
#include "downloads/download_run.h"

namespace reelvane::downloads {

DownloadScratch::~DownloadScratch() {
    std::error_code ignored;
    if (!archive.empty()) std::filesystem::remove(archive, ignored);
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace reelvane::downloads
