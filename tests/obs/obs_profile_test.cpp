// Profile files, encoder choice and the unclean-shutdown marks.
#include "obs/obs_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "obs/encoder_choice.h"
#include "obs/obs_process.h"
#include "obs_test_support.h"

namespace reelvane::obs {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Each case folder named by GoldenCase::golden holds the expected recordEncoder.json,
// streamEncoder.json, service.json and basic.ini, and basic.ini.in here is the shared input that
// the profile writer edits.
const std::filesystem::path kGolden = std::filesystem::path(REELVANE_SOURCE_DIR) / "tests/obs/golden";

// A sysfs-like PCI device folder and an id database naming the devices in it.
struct FakePci {
    TempDir dir;
    // The id database list puts a path that is never written before pci.ids, so the lookup must go
    // past an absent file; the last entries are the library folders searched for the encoder
    // library.
    platform::DisplayAdapterQuery query() const {
        return {dir.path() / "devices", {dir.path() / "missing.ids", dir.path() / "pci.ids"},
                dir.path() / "drm",     dir.path() / "dri",
                dir.path() / "dev",     {dir.path() / "lib", dir.path() / "lib64"}};
    }
    // A file of NVIDIA's own driver: a device file ("dev/nvidiactl") or a library
    // ("lib64/libnvidia-encode.so.1"), relative to the scratch folder.
    void add_driver_file(const std::string& relative) { write_text(dir.path() / relative, ""); }
    // A DRM render node of that vendor, in sysfs and as a device file.
    void add_render_node(const std::string& name, const std::string& vendor) {
        // A render node counts only with both halves: the sysfs vendor file here and the device
        // file under dri, as removing just the dri file in NameRules shows.
        write_text(dir.path() / "drm" / name / "device" / "vendor", vendor + "\n");
        write_text(dir.path() / "dri" / name, "");
    }
    // Writes class, vendor and device files with a trailing newline, as sysfs does, so the reader
    // must trim it.
    void add(const std::string& slot, const std::string& device_class, const std::string& vendor,
             const std::string& device) {
        write_text(dir.path() / "devices" / slot / "class", device_class + "\n");
        write_text(dir.path() / "devices" / slot / "vendor", vendor + "\n");
        write_text(dir.path() / "devices" / slot / "device", device + "\n");
    }
    // The database mixes a comment line, vendor lines, tab-indented device lines, a double-tab
    // subsystem line and a class section, all of which the name lookup has to skip or parse
    // correctly.
    void write_ids() {
        write_text(dir.path() / "pci.ids",
                   "# comment\n"
                   "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                   "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
                   "10de  NVIDIA Corporation\n"
                   "\t2684  AD102 [GeForce RTX 4090]\n"
                   "\t\t10de 167c  subsystem line\n"
                   "8086  Intel Corporation\n"
                   "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
                   "C 03  Display controller\n");
    }
};

// Only slots whose class starts with 0x03 are listed, one name per line, in slot order; the
// 0x020000 slot is left out.
TEST(DisplayAdapterTest, NamesDisplayClassDevicesOnly) {
    FakePci pci;
    pci.write_ids();
    pci.add("0000:00:02.0", "0x030000", "0x8086", "0x46a6");
    pci.add("0000:01:00.0", "0x030200", "0x10de", "0x2684");
    pci.add("0000:02:00.0", "0x020000", "0x1002", "0x744c");  // a network card
    EXPECT_EQ(platform::display_adapter_names(pci.query()),
              "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]\n"
              "NVIDIA Corporation AD102 [GeForce RTX 4090]\n");
    // Without a database the big vendors keep their names.
    std::filesystem::remove(pci.dir.path() / "pci.ids");
    // With neither database path present the vendor name is kept and the device shows as "device"
    // plus its id without the 0x prefix.
    EXPECT_EQ(platform::display_adapter_names(pci.query()),
              "Intel Corporation device 46a6\nNVIDIA Corporation device 2684\n");
}

// Name matching ignores case and finds the amd text even inside another word ("XAMDX"); one
// multi-line text can set both flags, and empty text sets neither.
TEST(HardwareCapabilitiesTest, NameRules) {
    struct Case {
        const char* names;
        bool nvenc;
        bool amf;
    };
    for (const Case& c : std::vector<Case>{{"NVIDIA Corporation AD102", true, false},
                                           {"nvidia geforce", true, false},
                                           {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31", false, true},
                                           {"radeon graphics", false, true},
                                           {"XAMDX", false, true},
                                           {"Intel Corporation Iris Xe", false, false},
                                           {"NVIDIA Corporation\nAMD Radeon", true, true},
                                           {"", false, false}}) {
        auto got = capabilities_from_adapter_names(c.names);
        EXPECT_EQ(got.has_nvenc, c.nvenc) << c.names;
        EXPECT_EQ(got.has_amf, c.amf) << c.names;
    }
    // AMD's encoder is reached through VAAPI here: an AMD adapter counts only with an
    // AMD render node.
    FakePci pci;
    pci.write_ids();
    pci.add("0000:03:00.0", "0x030000", "0x1002", "0x744c");
    // An adapter with vendor 0x1002 alone is not enough: no render node exists yet.
    EXPECT_FALSE(check_hardware_capabilities(pci.query()).has_amf);
    // A render node whose sysfs vendor is 0x8086 does not count for the 0x1002 adapter.
    pci.add_render_node("renderD128", "0x8086");
    EXPECT_FALSE(check_hardware_capabilities(pci.query()).has_amf);
    pci.add_render_node("renderD129", "0x1002");
    auto amd = check_hardware_capabilities(pci.query());
    EXPECT_FALSE(amd.has_nvenc);
    EXPECT_TRUE(amd.has_amf);
    // amd_render_node returns the dri device file of the matching node, not its sysfs folder.
    EXPECT_EQ(platform::amd_render_node(pci.query()), pci.dir.path() / "dri/renderD129");
    // The sysfs entry stays, yet without the device file the capability goes again.
    std::filesystem::remove(pci.dir.path() / "dri/renderD129");
    EXPECT_FALSE(check_hardware_capabilities(pci.query()).has_amf);
}

// NVENC needs NVIDIA's own driver: its device files or its encoder library.
TEST(HardwareCapabilitiesTest, NvencOnlyWithNvidiasOwnDriver) {
    struct Case {
        std::vector<std::string> driver_files;
        bool nvenc;
    };
    // Only exact driver names count: dev/nvidiactl, dev/nvidia followed by digits, or
    // libnvidia-encode.so with an optional .1 in lib or lib64; -modeset, fb, a bare dev/nvidia, a
    // .bak library and a dri node give nothing.
    for (const Case& c : std::vector<Case>{{{}, false},
                                           {{"dev/nvidia-modeset", "dev/nvidiafb", "dev/dri/renderD128"}, false},
                                           {{"lib/libnvidia-encode.so.1.bak", "dev/nvidia"}, false},
                                           {{"dev/nvidiactl"}, true},
                                           {{"dev/nvidia0"}, true},
                                           {{"dev/nvidia12"}, true},
                                           {{"lib64/libnvidia-encode.so.1"}, true},
                                           {{"lib/libnvidia-encode.so"}, true}}) {
        // A new scratch folder per case, so driver files from one case never leak into the next.
        FakePci pci;
        pci.write_ids();
        pci.add("0000:01:00.0", "0x030000", "0x10de", "0x2684");
        std::string files;
        for (const auto& file : c.driver_files) {
            pci.add_driver_file(file);
            files += file + " ";
        }
        EXPECT_EQ(check_hardware_capabilities(pci.query()).has_nvenc, c.nvenc) << files;
        // "auto" follows the same detection: nvenc exactly when has_nvenc, otherwise x264.
        EXPECT_EQ(resolve_encoder("auto", pci.query()), c.nvenc ? "nvenc" : "x264") << files;
    }
    // The driver without an NVIDIA adapter is no NVENC either.
    FakePci intel;
    intel.write_ids();
    intel.add("0000:00:02.0", "0x030000", "0x8086", "0x46a6");
    intel.add_driver_file("dev/nvidiactl");
    EXPECT_FALSE(check_hardware_capabilities(intel.query()).has_nvenc);
}

TEST(ResolveEncoderTest, KnownNamesAsGivenOthersByAdapter) {
    FakePci nvidia;
    nvidia.write_ids();
    nvidia.add("0000:01:00.0", "0x030000", "0x10de", "0x2684");
    nvidia.add_driver_file("dev/nvidiactl");
    // An empty folder: no database, no devices, no driver, so detection finds nothing.
    FakePci none;
    struct Case {
        const char* setting;
        const FakePci& pci;
        const char* encoder;
    };
    // Lower-case amf, x264 and nvenc are returned as given whatever the hardware; "NVENC" and the
    // empty setting are not known names and fall back to detection like "auto".
    for (const Case& c : std::vector<Case>{{"amf", nvidia, "amf"},
                                           {"x264", nvidia, "x264"},
                                           {"nvenc", none, "nvenc"},
                                           {"NVENC", nvidia, "nvenc"},
                                           {"NVENC", none, "x264"},
                                           {"auto", nvidia, "nvenc"},
                                           {"auto", none, "x264"},
                                           {"", nvidia, "nvenc"}})
        EXPECT_EQ(resolve_encoder(c.setting, c.pci.query()), c.encoder) << c.setting;
}

TEST(EditBasicIniTest, EncoderLinesOfAdvOut) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Only a header that is exactly [AdvOut] after trimming is edited. Lines with the exact key
    // before "=" (leading space allowed, none before "=") become key=ID; missing keys go at the
    // section's end. CRLF becomes LF, the output ends with a newline unless empty, and a lone CR
    // is no line end.
    const std::vector<Case> cases = {
        {"replaced_in_place", "[AdvOut]\nEncoder=old\nRecEncoder=old\n[Video]\n",
         "[AdvOut]\nEncoder=ID\nRecEncoder=ID\n[Video]\n"},
        {"missing_added_before_next_header", "[AdvOut]\nRecEncoder=other\n[Video]\nBaseCX=1\n",
         "[AdvOut]\nRecEncoder=ID\nEncoder=ID\n[Video]\nBaseCX=1\n"},
        {"last_section_gets_both_at_end", "[Video]\nBaseCX=1\n[AdvOut]\nTrack=1",
         "[Video]\nBaseCX=1\n[AdvOut]\nTrack=1\nEncoder=ID\nRecEncoder=ID\n"},
        {"header_trailing_space_counts", "  [AdvOut]  \n", "  [AdvOut]  \nEncoder=ID\nRecEncoder=ID\n"},
        {"no_adv_out_only_line_ends", "[General]\r\nName=x\r\n\r\nA=b", "[General]\nName=x\n\nA=b\n"},
        {"other_case_untouched", "[advout]\nEncoder=x\n[AdvOut]\nrecencoder=y\n",
         "[advout]\nEncoder=x\n[AdvOut]\nrecencoder=y\nEncoder=ID\nRecEncoder=ID\n"},
        {"indented_key_replaced", "[AdvOut]\n\tEncoder = spaced\n  Encoder=old\n",
         "[AdvOut]\n\tEncoder = spaced\nEncoder=ID\nRecEncoder=ID\n"},
        {"empty_file", "", ""},
        {"lone_carriage_return_kept", "[General]\rA=1\n", "[General]\rA=1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(edit_basic_ini(c.in, "ID"), c.out) << c.name;
}

// A resource folder with a settings store, the profile folder and both marks folders.
class ProfileTest : public ::testing::Test {
protected:
    // Points XDG_CONFIG_HOME into the scratch folder so the user-side marks that user_config()
    // names are the ones the code under test removes; the old value is saved for TearDown.
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        old_xdg_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "user-config").c_str(), 1);
    }
    // Restores the variable exactly, unsetting it when it was absent, so later tests see the
    // original environment.
    void TearDown() override {
        if (old_xdg_)
            ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::path portable_config() const { return dir_.path() / "OBS/config/obs-studio"; }
    std::filesystem::path user_config() const { return dir_.path() / "user-config/obs-studio"; }
    std::filesystem::path profile() const { return portable_config() / "basic/profiles/REELVANE_Recording"; }
    // The .sentinel mark is a plain file on the portable side and a folder with a file inside on
    // the user side, so removal must handle both; global.ini is a bystander that must survive.
    void make_marks() {
        write_text(portable_config() / ".sentinel", "x");
        write_text(portable_config() / "safe_mode", "x");
        write_text(user_config() / ".sentinel/run_1", "x");
        write_text(user_config() / "safe_mode", "x");
        write_text(user_config() / "global.ini", "kept");
    }
    void expect_marks_gone() {
        for (const auto& folder : {portable_config(), user_config()}) {
            EXPECT_FALSE(std::filesystem::exists(folder / ".sentinel")) << folder;
            EXPECT_FALSE(std::filesystem::exists(folder / "safe_mode")) << folder;
        }
        EXPECT_EQ(read_text(user_config() / "global.ini"), "kept");
    }

    // dir_ must be declared before settings_: members are built in declaration order, and
    // settings_ takes dir_'s path.
    TempDir dir_;
    SettingsStore settings_{dir_.path()};
    std::optional<std::string> old_xdg_;
};

struct GoldenCase {
    const char* name;
    json settings;
    const char* adapter_vendor;  // nullptr: no display adapter
    const char* golden;
};

// Gives each parameterised case its readable name in gtest's output instead of a byte dump.
void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

class ProfileGoldenTest : public ProfileTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(ProfileGoldenTest, FilesMatchByteForByte) {
    const auto& param = GetParam();
    FakePci pci;
    pci.write_ids();
    // The device id is the same for every vendor; only the vendor decides the detected encoder.
    if (param.adapter_vendor) pci.add("0000:01:00.0", "0x030000", param.adapter_vendor, "0x2684");
    pci.add_driver_file("dev/nvidiactl");  // an NVIDIA adapter has NVIDIA's own driver
    // The settings go to config.json at the resource folder's root, which settings_ reads.
    write_text(dir_.path() / "config.json", param.settings.dump());
    write_text(profile() / "basic.ini", read_text(kGolden / "basic.ini.in"));
    make_marks();

    write_obs_profile(settings_, pci.query());

    for (const char* file : {"recordEncoder.json", "streamEncoder.json", "service.json", "basic.ini"})
        EXPECT_EQ(read_text(profile() / file), read_text(kGolden / param.golden / file)) << file;
    expect_marks_gone();
    // Nothing but the four files is left in the profile folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(profile()), {}), 4);
}

// nvenc and amf are taken as given without any adapter; x264 as given even on a 0x10de adapter;
// "NVENC", a number and missing settings all go through detection, and a 0x1002 adapter without a
// render node gives x264.
INSTANTIATE_TEST_SUITE_P(
    Encoders, ProfileGoldenTest,
    ::testing::Values(GoldenCase{"nvenc", {{"recording", {{"video_encoder", "nvenc"}}}}, nullptr, "nvenc"},
                      GoldenCase{"amf", {{"recording", {{"video_encoder", "amf"}}}}, nullptr, "amf"},
                      GoldenCase{"x264", {{"recording", {{"video_encoder", "x264"}}}}, "0x10de", "x264"},
                      GoldenCase{"auto_no_adapter", {{"recording", {{"video_encoder", "auto"}}}}, nullptr, "x264"},
                      GoldenCase{"capitals_nvidia", {{"recording", {{"video_encoder", "NVENC"}}}}, "0x10de", "nvenc"},
                      GoldenCase{"amd_without_render_node", json::object(), "0x1002", "x264"},
                      GoldenCase{"not_text_nvidia", {{"recording", {{"video_encoder", 3}}}}, "0x10de", "nvenc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Linux OBS has no AMF encoder: AMD's goes through VAAPI, on the adapter's render node.
TEST_F(ProfileTest, AmdAdapterWithRenderNodeRecordsThroughVaapi) {
    FakePci pci;
    pci.write_ids();
    pci.add("0000:03:00.0", "0x030000", "0x1002", "0x744c");
    pci.add_render_node("renderD128", "0x1002");
    // Only Encoder exists beforehand: it is replaced and RecEncoder is appended.
    write_text(profile() / "basic.ini", "[AdvOut]\nEncoder=x\n");
    write_obs_profile(settings_, pci.query());
    EXPECT_EQ(read_text(profile() / "basic.ini"), "[AdvOut]\nEncoder=ffmpeg_vaapi\nRecEncoder=ffmpeg_vaapi\n");
    const json expected = {{"bf", 0},
                           {"bitrate", 3000},
                           {"keyint_sec", 20},
                           {"preset", "speed"},
                           {"profile", 100},
                           {"rate_control", "CBR"},
                           {"vaapi_device", (pci.dir.path() / "dri/renderD128").string()}};
    // The whole recording encoder object is compared, so any extra or missing key fails;
    // vaapi_device is the render node's dri path.
    EXPECT_EQ(json::parse(read_text(profile() / "recordEncoder.json")), expected);
    // The stream encoder differs in its keyframe interval: 2 s against 20 s for recording.
    EXPECT_EQ(json::parse(read_text(profile() / "streamEncoder.json"))["keyint_sec"], 2);
}

TEST_F(ProfileTest, MissingBasicIniIsNotCreated) {
    write_text(dir_.path() / "config.json", R"({"recording":{"video_encoder":"x264"}})");
    make_marks();
    // Called without a query; the encoder is set to x264 and does not depend on detection.
    write_obs_profile(settings_);
    EXPECT_FALSE(std::filesystem::exists(profile() / "basic.ini"));
    EXPECT_EQ(read_text(profile() / "recordEncoder.json"), read_text(kGolden / "x264/recordEncoder.json"));
    EXPECT_EQ(read_text(profile() / "service.json"), read_text(kGolden / "x264/service.json"));
    expect_marks_gone();
}

TEST_F(ProfileTest, BasicIniThatIsNotUtf8IsLeftAlone) {
    write_text(dir_.path() / "config.json", R"({"recording":{"video_encoder":"x264"}})");
    // The 0xE9 byte is not valid UTF-8, so the file must come back byte for byte, CRLF included,
    // even though it has an [AdvOut] section.
    const std::string latin1 = "[AdvOut]\r\nName=Caf\xE9\r\n";
    write_text(profile() / "basic.ini", latin1);
    write_obs_profile(settings_);
    EXPECT_EQ(read_text(profile() / "basic.ini"), latin1);
}

TEST_F(ProfileTest, ClearSafeModeRemovesMarksInBothFolders) {
    make_marks();
    write_text(portable_config() / "global.ini", "kept too");
    clear_obs_safe_mode(settings_);
    expect_marks_gone();
    EXPECT_EQ(read_text(portable_config() / "global.ini"), "kept too");
    // Nothing there: nothing happens, nothing fails.
    clear_obs_safe_mode(settings_);
    // A store without a resource folder still clears nothing and does not fail.
    clear_obs_safe_mode(SettingsStore(std::nullopt));
}

TEST_F(ProfileTest, NoResourceFolderWritesNothing) {
    make_marks();
    // Without a resource folder neither the profile nor the marks are touched.
    write_obs_profile(SettingsStore(std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(profile()));
    // The user's folder is not touched either when the whole step is skipped.
    EXPECT_TRUE(std::filesystem::exists(user_config() / "safe_mode"));
}

}  // namespace
}  // namespace reelvane::obs
