#include "capture/ffmpeg_environment.h"

#include <algorithm>
#include <cstdlib>
#include <ranges>
#include <vector>

namespace reelvane::capture {

namespace {

constexpr std::string_view kTunablesVariable = "GLIBC_TUNABLES";

}  // namespace

std::map<std::string, std::string> ffmpeg_environment(const EnvironmentLookup& inherited) {
    // GLIBC_TUNABLES is a list of name=value items separated by colons.
    std::vector<std::string> items;
    if (auto value = inherited(std::string(kTunablesVariable)))
        for (auto part : std::views::split(*value, ':'))
            if (!part.empty()) items.emplace_back(part.begin(), part.end());
    const auto sets = [&](std::string_view name) {
        return std::ranges::any_of(items,
                                   [&](std::string_view item) { return item.substr(0, item.find('=')) == name; });
    };
    const std::size_t inherited_items = items.size();
    for (const auto& tunable : kFfmpegMallocTunables)
        if (!sets(tunable.name) && !inherited(std::string(tunable.alias)))
            items.push_back(std::string(tunable.name) + "=" + std::string(tunable.value));
    if (items.size() == inherited_items) return {};
    std::string joined;
    for (const auto& item : items) joined += (joined.empty() ? "" : ":") + item;
    return {{std::string(kTunablesVariable), joined}};
}

std::map<std::string, std::string> ffmpeg_environment() {
    return ffmpeg_environment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace reelvane::capture
