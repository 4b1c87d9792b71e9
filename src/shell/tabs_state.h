#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/locked.h"

namespace reelvane {

struct Tab {
    std::string id;     // "tab-<n>", used by the page
    std::string label;  // "tab_<n>", the child webview's label
    std::string url;
    std::optional<std::string> title;
};

// The tab webviews of the main window, under one lock.
class TabsState {
public:
    struct Data {
        std::vector<Tab> tabs;
        std::string active;
        std::uint64_t counter = 0;
    };
    Locked<Data> data;
};

}  // namespace reelvane
