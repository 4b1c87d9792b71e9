#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "common/ascii.h"
#include "platform/build_target.h"
#include "platform/gpu.h"

namespace reelvane::platform {

namespace {

std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// "0x10de" -> "10de"; nothing for anything that is not a hexadecimal id.
std::optional<std::string> hex_id(std::string text) {
    if (text.starts_with("0x")) text.erase(0, 2);
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return ascii_lowercase(text);
}

struct Device {
    std::string vendor;
    std::string device;
};

// Vendor and device names for the ids asked for, from the pci.ids format: vendor lines
// "vvvv  Name", device lines "\tdddd  Name", subsystem lines with two tabs.
struct Names {
    std::map<std::string, std::string> vendors;
    std::map<std::string, std::string> devices;  // "vvvv:dddd"
};

Names read_names(const std::vector<std::filesystem::path>& databases, const std::vector<Device>& wanted) {
    Names names;
    for (const auto& path : databases) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        std::string vendor;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line.starts_with("C ")) break;  // device classes follow the vendors
            if (line[0] != '\t') {
                vendor = line.size() > 4 ? line.substr(0, 4) : "";
                if (line.size() > 6) names.vendors[vendor] = line.substr(6);
            } else if (line.size() > 7 && line[1] != '\t') {
                std::string key = vendor + ":" + line.substr(1, 4);
                for (const auto& device : wanted)
                    if (key == device.vendor + ":" + device.device) names.devices[key] = line.substr(7);
            }
        }
        break;
    }
    return names;
}

std::string fallback_vendor_name(const std::string& vendor) {
    if (vendor == "10de") return "NVIDIA Corporation";
    if (vendor == "1002") return "Advanced Micro Devices, Inc. [AMD/ATI]";
    if (vendor == "1022") return "Advanced Micro Devices, Inc. [AMD]";
    if (vendor == "8086") return "Intel Corporation";
    return "vendor " + vendor;
}

}  // namespace

std::string display_adapter_names(const DisplayAdapterQuery& query) {
    std::vector<Device> adapters;
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(query.pci_devices, ec))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        auto device_class = hex_id(first_line(entry / "class"));
        if (!device_class || device_class->size() != 6 || !device_class->starts_with("03")) continue;
        auto vendor = hex_id(first_line(entry / "vendor"));
        auto device = hex_id(first_line(entry / "device"));
        if (!vendor || !device) continue;
        adapters.push_back({*vendor, *device});
    }
    if (adapters.empty()) return {};
    Names names = read_names(query.id_databases, adapters);
    std::string text;
    for (const auto& adapter : adapters) {
        auto vendor = names.vendors.find(adapter.vendor);
        auto device = names.devices.find(adapter.vendor + ":" + adapter.device);
        text += fmt::format("{} {}\n",
                            vendor != names.vendors.end() ? vendor->second : fallback_vendor_name(adapter.vendor),
                            device != names.devices.end() ? device->second : "device " + adapter.device);
    }
    return text;
}

bool has_gpu_rendering() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/dev/dri", ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

std::optional<std::filesystem::path> amd_render_node(const DisplayAdapterQuery& query) {
    std::error_code ec;
    std::vector<std::filesystem::path> nodes;
    for (const auto& entry : std::filesystem::directory_iterator(query.drm_devices, ec))
        if (entry.path().filename().string().starts_with("renderD")) nodes.push_back(entry.path());
    std::sort(nodes.begin(), nodes.end());
    for (const auto& node : nodes) {
        if (hex_id(first_line(node / "device" / "vendor")) != "1002") continue;
        auto device_file = query.device_files / node.filename();
        if (std::filesystem::exists(device_file, ec)) return device_file;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> encoder_library_folders() {
    const std::filesystem::path multiarch(build_multiarch());
    return {"/usr/lib" / multiarch, "/usr/lib" / multiarch / "nvidia/current",
            "/usr/lib64",           "/usr/lib",
            "/lib" / multiarch,     "/lib64"};
}

bool amd_encoder_reachable(const DisplayAdapterQuery& query) { return amd_render_node(query).has_value(); }

bool nvidia_encoder_reachable(const DisplayAdapterQuery& query) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(query.nvidia_device_files, ec)) {
        const std::string name = entry.path().filename().string();
        const bool adapter_file = name.size() > 6 && name.starts_with("nvidia") &&
                                  name.find_first_not_of("0123456789", 6) == std::string::npos;
        if (name == "nvidiactl" || adapter_file) return true;
    }
    for (const auto& folder : query.library_folders)
        for (const char* library : {"libnvidia-encode.so.1", "libnvidia-encode.so"})
            if (std::filesystem::exists(folder / library, ec)) return true;
    return false;
}

}  // namespace reelvane::platform
