#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reelvane::platform {

// The folders that may hold NVIDIA's encoder library for this build's processor: Debian's
// multiarch folders of it (its "nvidia/current" among them), then the other usual ones.
std::vector<std::filesystem::path> encoder_library_folders();

// Where the display adapters are looked up. Windows asks PowerShell
// ("Get-CimInstance Win32_VideoController | ForEach-Object { $_.Name }", no console
// window); here the PCI devices of the display class (0x03xxxx) are read from sysfs and
// named from the PCI id database.
struct DisplayAdapterQuery {
    std::filesystem::path pci_devices = "/sys/bus/pci/devices";
    // The first one that can be read names vendors and devices.
    std::vector<std::filesystem::path> id_databases = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
    // The DRM devices in sysfs ("renderD128/device/vendor") and their device files.
    std::filesystem::path drm_devices = "/sys/class/drm";
    std::filesystem::path device_files = "/dev/dri";
    // Where NVIDIA's own driver shows: its device files ("nvidiactl", "nvidia0", ...) and
    // the folders that may hold its encoder library ("libnvidia-encode.so.1").
    std::filesystem::path nvidia_device_files = "/dev";
    std::vector<std::filesystem::path> library_folders = encoder_library_folders();
};

// One line per display adapter: "<vendor name> <device name>". A vendor or device
// missing from the database is written by its hexadecimal id; the vendors NVIDIA, AMD
// and Intel keep their names even without a database. Empty when nothing is found.
// Blocking: reads files only.
std::string display_adapter_names(const DisplayAdapterQuery& query = {});

// Whether a GPU can render for this session. Windows always has a Direct3D device (WARP
// at worst); here it is a DRM render node under /dev/dri. Without one, OpenGL is
// software rendering only.
bool has_gpu_rendering();

// The DRM render node of an AMD adapter ("/dev/dri/renderD128"), through which VAAPI
// reaches AMD's hardware encoder on this platform; nothing when no AMD adapter has one.
// Windows reaches that encoder (AMF) through the adapter's driver and has no such node:
// there this gives nothing and amd_encoder_reachable() is true. Blocking: reads files.
std::optional<std::filesystem::path> amd_render_node(const DisplayAdapterQuery& query = {});

// Whether AMD's hardware encoder can be opened once an AMD adapter is present: here only
// through an AMD render node (VAAPI).
bool amd_encoder_reachable(const DisplayAdapterQuery& query = {});

// Whether NVIDIA's hardware encoder (NVENC) can be opened once an NVIDIA adapter is
// present. Windows: always, through the adapter's driver. Here only NVIDIA's own driver
// has it, not the free nouveau driver: its device files (/dev/nvidiactl, /dev/nvidia0,
// ...) or its encoder library (libnvidia-encode) must be there. Blocking: reads folders.
bool nvidia_encoder_reachable(const DisplayAdapterQuery& query = {});

}  // namespace reelvane::platform
