#include "webview/permissions.h"

#include <gtest/gtest.h>

namespace reelvane::webview {
namespace {

const PermissionSet kPermissions{"reelvane.example"};

TEST(PermissionSet, GrantsMainAndTabWebviewsOnly) {
    struct Case {
        const char* label;
        bool allowed;
    };
    for (auto [label, allowed] :
         {Case{"main", true}, Case{"tab_1", true}, Case{"tab_42", true}, Case{"other", false}, Case{"Main", false},
          Case{"tab-1", false}, Case{"hltv-download", false}, Case{"", false}, Case{"xtab_1", false}})
        EXPECT_EQ(kPermissions.allows_label(label), allowed) << label;
}

TEST(PermissionSet, GrantsEmbeddedLoopbackAndProductOrigins) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    for (auto [origin, allowed] : {
             Case{"reelvane://localhost", true},
             Case{"http://localhost:1234", true},
             Case{"http://localhost", true},
             Case{"http://127.0.0.1:9", true},
             Case{"https://reelvane.example", true},
             Case{"https://www.reelvane.example", true},
             Case{"https://ar.reelvane.example", true},
             Case{"https://br.reelvane.example", true},
             Case{"https://na.reelvane.example", true},
             Case{"https://eu.reelvane.example", true},
             Case{"https://evil.reelvane.example", false},
             Case{"https://eu.eu.reelvane.example", false},
             Case{"http://reelvane.example", false},
             Case{"https://reelvane.example.evil.com", false},
             Case{"https://xreelvane.example", false},
             Case{"https://reelvane.example:8443", false},
             Case{"https://localhost:1234", false},
             Case{"http://127.0.0.2:9", false},
             Case{"http://[::1]:9", false},
             Case{"http://localhost.evil.com", false},
             Case{"reelvane://elsewhere", false},
             Case{"file://", false},
             Case{"", false},
             Case{"data:", false},
             Case{"http://localhost:12ab", false},
         })
        EXPECT_EQ(kPermissions.allows_origin(origin), allowed) << origin;
}

TEST(PermissionSet, WithoutApexDomainGrantsNoHttpsOrigin) {
    PermissionSet none{};
    EXPECT_FALSE(none.allows_origin("https://www."));
    EXPECT_TRUE(none.allows_origin("http://localhost:1"));
}

TEST(PermissionSet, NeedsBothLabelAndOrigin) {
    EXPECT_TRUE(kPermissions.allows("main", "reelvane://localhost"));
    EXPECT_FALSE(kPermissions.allows("other", "reelvane://localhost"));
    EXPECT_FALSE(kPermissions.allows("tab_1", "https://evil.reelvane.example"));
}

TEST(OriginOf, TakesSchemeHostAndPortOfAbsoluteAddresses) {
    struct Case {
        const char* url;
        const char* origin;
    };
    for (auto [url, origin] : {
             Case{"reelvane://localhost/index.html", "reelvane://localhost"},
             Case{"http://127.0.0.1:9/a/b?c#d", "http://127.0.0.1:9"},
             Case{"HTTPS://EU.Reelvane.Example/2d", "https://eu.reelvane.example"},
             Case{"https://reelvane.example:443/", "https://reelvane.example"},
             Case{"http://localhost:80", "http://localhost"},
             Case{"http://user:secret@localhost:5/x", "http://localhost:5"},
             Case{"http://[::1]:8080/", "http://[::1]:8080"},
             Case{"https://reelvane.example.evil.com/", "https://reelvane.example.evil.com"},
             Case{"file:///tmp/page.html", ""},
             Case{"data:text/html,<p>hi</p>", ""},
             Case{"about:blank", ""},
             Case{"index.html", ""},
             Case{"", ""},
         })
        EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(OriginOf, FeedsThePermissionCheck) {
    EXPECT_TRUE(kPermissions.allows_origin(origin_of("http://localhost:1234/index.html")));
    EXPECT_FALSE(kPermissions.allows_origin(origin_of("http://localhost@evil.com/")));
    EXPECT_FALSE(kPermissions.allows_origin(origin_of("file:///index.html")));
}

}  // namespace
}  // namespace reelvane::webview
