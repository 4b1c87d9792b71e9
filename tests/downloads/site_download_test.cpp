#include "downloads/site_download.h"

#include <gtest/gtest.h>

#include <vector>

namespace reelvane::downloads {
namespace {

TEST(SiteAddress, FullAddressesStayOthersJoinTheBase) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://demos.example/download/demo/1", "https://demos.example/download/demo/1"},
        {"http://other.example/x", "http://other.example/x"},
        {"/download/demo/2", "https://site.test/download/demo/2"},
        {"download/demo/3", "https://site.test/download/demo/3"},
        {"", "https://site.test/"},
        {"HTTPS://site.test/x", "https://site.test/HTTPS://site.test/x"},
    };
    for (const auto& [link, address] : cases) EXPECT_EQ(site_address(link, "https://site.test"), address) << link;
}

}  // namespace
}  // namespace reelvane::downloads
