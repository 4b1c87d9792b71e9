#include "platform/extract_guard.h"

#include <fmt/format.h>

#include <system_error>

namespace reelvane::platform {

namespace fs = std::filesystem;

namespace {

// Whether `path` (canonical) lies in `root` (canonical) or is `root`.
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

std::vector<std::string> split_parts(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

fs::file_type type_of(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

}  // namespace

std::optional<std::vector<std::string>> archive_relative_components(std::string_view name) {
    if (name.empty()) return std::vector<std::string>{};
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    for (auto& part : split_parts(name)) {
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

std::expected<ExtractGuard, std::string> ExtractGuard::create(const fs::path& destination,
                                                              const ExtractLimits& limits) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", destination.string(), ec.message()));
    fs::path root = fs::canonical(destination, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", destination.string(), ec.message()));
    return ExtractGuard(std::move(root), limits);
}

std::expected<void, std::string> ExtractGuard::check_declared(std::uint64_t entries, std::uint64_t total_bytes) const {
    if (entries > limits_.max_entries)
        return std::unexpected(fmt::format("the archive holds more than {} entries", limits_.max_entries));
    if (total_bytes > limits_.max_total_bytes)
        return std::unexpected(fmt::format("the archive would write more than {} bytes", limits_.max_total_bytes));
    return {};
}

std::expected<void, std::string> ExtractGuard::count_entry() {
    if (++entries_ > limits_.max_entries)
        return std::unexpected(fmt::format("the archive holds more than {} entries", limits_.max_entries));
    return {};
}

std::expected<void, std::string> ExtractGuard::count_bytes(std::uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ > limits_.max_total_bytes)
        return std::unexpected(fmt::format("the archive would write more than {} bytes", limits_.max_total_bytes));
    return {};
}

std::expected<fs::path, std::string> ExtractGuard::make_folder(std::span<const std::string> components) const {
    fs::path current = root_;
    for (const auto& part : components) {
        current /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(current, ec);
        if (status.type() == fs::file_type::not_found) {
            if (!fs::create_directory(current, ec) && ec) return std::unexpected(ec.message());
            continue;
        }
        if (ec) return std::unexpected(ec.message());
        if (status.type() == fs::file_type::symlink) {
            auto target = fs::canonical(current, ec);
            if (ec || !inside(root_, target) || !fs::is_directory(target, ec))
                return std::unexpected(
                    fmt::format("path passes through a link out of the destination: {}", current.string()));
            continue;
        }
        if (status.type() != fs::file_type::directory)
            return std::unexpected(fmt::format("not a folder: {}", current.string()));
    }
    return current;
}

std::expected<fs::path, std::string> ExtractGuard::file_path(std::span<const std::string> components) const {
    if (components.empty()) return std::unexpected(std::string("invalid file path"));
    auto parent = make_folder(components.first(components.size() - 1));
    if (!parent) return parent;
    const fs::path target = *parent / components.back();
    const auto type = type_of(target);
    if (type == fs::file_type::directory) return std::unexpected(std::string("a folder is in the way"));
    if (type == fs::file_type::symlink) {
        std::error_code ec;
        if (!fs::remove(target, ec) && ec) return std::unexpected(ec.message());
    }
    return target;
}

std::expected<void, std::string> ExtractGuard::make_link(std::span<const std::string> components,
                                                         std::string_view target) const {
    auto refused = [&] { return std::unexpected(fmt::format("link points outside the destination: {}", target)); };
    if (components.empty()) return std::unexpected(std::string("invalid file path"));
    if (target.empty() || target.front() == '/' || target.front() == '\\' ||
        target.find('\0') != std::string_view::npos || (target.size() >= 2 && target[1] == ':'))
        return refused();

    // The link must lie where its name says: none of its folders may be a link, so the
    // folder its target is read from is known.
    std::vector<std::string> folder(components.begin(), components.end() - 1);
    if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
    fs::path walk = root_;
    for (const auto& part : folder) {
        walk /= part;
        if (type_of(walk) != fs::file_type::directory)
            return std::unexpected(fmt::format("link placed through another link: {}", walk.string()));
    }

    // Resolve the target from that folder as the system will. A link on the way could be
    // replaced later, and ".." below a folder that is not there yet could climb through
    // one made later: both are refused.
    const auto parts = split_parts(target);
    bool unknown = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (unknown || folder.empty()) return refused();
            folder.pop_back();
            continue;
        }
        folder.push_back(part);
        if (unknown) continue;
        fs::path reached = root_;
        for (const auto& f : folder) reached /= f;
        const auto type = type_of(reached);
        if (type == fs::file_type::not_found) {
            unknown = true;
        } else if (type == fs::file_type::symlink) {
            // The last part may name a link: that link was checked where it lies.
            bool last = true;
            for (std::size_t j = i + 1; j < parts.size(); ++j)
                if (!parts[j].empty() && parts[j] != ".") last = false;
            if (!last) return refused();
        }
    }

    const fs::path link = walk / components.back();
    const auto type = type_of(link);
    if (type == fs::file_type::directory) return std::unexpected(std::string("a folder is in the way"));
    std::error_code ec;
    if (type != fs::file_type::not_found && !fs::remove(link, ec) && ec) return std::unexpected(ec.message());
    fs::create_symlink(fs::path(std::string(target)), link, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace reelvane::platform
