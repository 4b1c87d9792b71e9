// The recording configuration page methods and the audio device lists, through the
// dispatcher, with a private PulseAudio server standing in for the machine's sound.

#include "recorder/recording_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "method_fixture.h"
#include "pulse_server.h"
#include "shell/page_calls.h"
#include "webview/permissions.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reelvane;
using namespace reelvane::testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const json kAbsent = json::value_t::discarded;

// Stored values of every JSON kind.
const std::vector<json> kEveryKind = {
    nullptr, true, false, 0, 2, -1, 0.5, "", "x264", json::array({1}), json::object({{"a", 1}})};

class RecordingConfig : public RecordingMethods {
protected:
    void write_recording(const json& section) {
        json document = {{"unrelated", 1}};
        if (!section.is_discarded()) document["recording"] = section;
        write_config(document);
    }
    json reported() {
        json reply = call("getRecordingConfig");
        EXPECT_EQ(reply["success"], true);
        return reply["config"];
    }
    fs::path obs_config() const { return resources_ / "OBS/config/obs-studio"; }
    fs::path scenes() const { return obs_config() / "basic/scenes/REELVANE_Recording.json"; }
    json saved_scenes() { return json::parse(read_file(scenes())); }
};

TEST_F(RecordingConfig, GetRecordingConfigGivesStoredIndexesAsTheyAreAndDefaultsForWrongKinds) {
    for (const json& stored : kEveryKind) {
        write_recording({{"microphone_index", stored},
                         {"output_index", stored},
                         {"video_encoder", stored},
                         {"capture_engine", stored},
                         {"mic_denoise", stored}});
        json expected = {{"microphone_index", stored},
                         {"output_index", stored},
                         {"video_encoder", stored.is_string() ? stored : json("auto")},
                         {"capture_engine", stored.is_string() ? stored : json("native")},
                         {"mic_denoise", stored.is_boolean() ? stored : json(true)}};
        EXPECT_EQ(reported(), expected) << stored.dump();
        EXPECT_EQ(recorder::capture_engine_setting(app_.settings()),
                  stored.is_string() ? stored.get<std::string>() : "native")
            << stored.dump();
    }
}

TEST_F(RecordingConfig, ASectionThatIsNoObjectOrADocumentThatIsNoneGivesEveryDefault) {
    const json defaults = {{"microphone_index", nullptr},
                           {"output_index", nullptr},
                           {"video_encoder", "auto"},
                           {"capture_engine", "native"},
                           {"mic_denoise", true}};
    for (const json& section : {kAbsent, json(nullptr), json("native"), json(3), json::array({"obs"})}) {
        write_recording(section);
        EXPECT_EQ(reported(), defaults) << section.dump();
        EXPECT_EQ(recorder::capture_engine_setting(app_.settings()), "native");
    }
    write_file(resources_ / "config.json", R"([{"recording":{"capture_engine":"obs"}}])");
    EXPECT_EQ(reported(), defaults);
    write_file(resources_ / "config.json", "{not json");
    EXPECT_EQ(reported(), defaults);
}

TEST_F(RecordingConfig, SaveMergesAnObjectAndReplacesWhatIsNoObject) {
    struct Case {
        json stored;  // kAbsent: no "recording" key
        json config;
        json saved;
    };
    const json section = {{"video_encoder", "nvenc"}, {"microphone_index", 1}};
    const Case cases[] = {
        {kAbsent, {{"capture_engine", "obs"}}, {{"capture_engine", "obs"}}},
        {section,
         {{"capture_engine", "obs"}, {"microphone_index", "two"}},
         {{"capture_engine", "obs"}, {"microphone_index", "two"}, {"video_encoder", "nvenc"}}},
        {section, json::object(), section},
        {section, "obs", "obs"},
        {section, nullptr, nullptr},
        {kAbsent, json::array({1}), json::array({1})},
    };
    // Every stored kind that is not an object is replaced by the config.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const json& stored : kEveryKind)
        if (!stored.is_object()) all.push_back({stored, {{"mic_denoise", false}}, {{"mic_denoise", false}}});

    for (const auto& c : all) {
        write_recording(c.stored);
        EXPECT_EQ(call("saveRecordingConfig", {{"config", c.config}}), json({{"success", true}}));
        EXPECT_EQ(config(), json({{"recording", c.saved}, {"unrelated", 1}}))
            << c.stored.dump() << " + " << c.config.dump();
    }
}

TEST_F(RecordingConfig, SaveWithoutAConfigKeyMergesNothingAndAnyPayloadIsSuccess) {
    write_recording({{"video_encoder", "amf"}});
    for (const json& payload : {json(nullptr), json("config"), json::array(), json({{"other", 1}})}) {
        EXPECT_EQ(call("saveRecordingConfig", payload), json({{"success", true}})) << payload.dump();
        EXPECT_EQ(config()["recording"], json({{"video_encoder", "amf"}}));
    }
}

TEST_F(RecordingConfig, SaveKeepsTheSettingsStoreRules) {
    // A file that does not parse is kept aside, and the new one is private.
    write_file(resources_ / "config.json", "{\"obs_password\": \"hunter2\", broken");
    call("saveRecordingConfig", {{"config", {{"capture_engine", "obs"}}}});
    EXPECT_EQ(read_file(resources_ / "config.json.bad"), "{\"obs_password\": \"hunter2\", broken");
    EXPECT_EQ(read_file(resources_ / "config.json"), "{\n  \"recording\": {\n    \"capture_engine\": \"obs\"\n  }\n}");
    struct stat info {};
    ASSERT_EQ(::stat((resources_ / "config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A document that is no object is left as it is.
    write_file(resources_ / "config.json", "[1,2]");
    call("saveRecordingConfig", {{"config", {{"capture_engine", "obs"}}}});
    EXPECT_EQ(read_file(resources_ / "config.json"), "[1,2]");
}

TEST_F(RecordingConfig, GetConfigCopiesTheStoreWithoutThePassword) {
    const json document = {{"obs_password", "s3cr3t-pass"},
                           {"obs_port", 4455},
                           {"recording", {{"capture_engine", "obs"}, {"note", "obs_password"}}},
                           {"server", {{"mode", "auto"}}}};
    write_config(document);
    json reply = call("getConfig");
    EXPECT_THAT(reply.dump(), Not(HasSubstr("s3cr3t-pass")));
    json expected = document;
    expected.erase("obs_password");
    EXPECT_EQ(reply, json({{"config", expected}, {"success", true}}));

    // The file itself keeps it, and a store that is no object is copied as it is.
    EXPECT_EQ(config()["obs_password"], "s3cr3t-pass");
    write_file(resources_ / "config.json", R"(["obs_password"])");
    EXPECT_EQ(call("getConfig"), json({{"config", json::array({"obs_password"})}, {"success", true}}));
    fs::remove(resources_ / "config.json");
    EXPECT_EQ(call("getConfig"), json({{"config", json::object()}, {"success", true}}));
}

TEST_F(RecordingConfig, TheGetConfigReplyTheEventCarriesAndTheLogHoldNoPassword) {
    write_config({{"obs_password", "s3cr3t-pass"}, {"resolution", "1280x720"}});
    subscribe_page_calls(app_);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(shell_.deliver_page_event("main", webview::kEmbeddedOrigin, "recording:call",
                                          R"({"id":"c1","method":"getConfig","payload":null})"));
    auto reply = shell_.wait_for_event("recording:result:c1", std::chrono::seconds(10));
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.dump(), R"({"ok":true,"value":{"config":{"resolution":"1280x720"},"success":true}})");
    EXPECT_THAT(log, Not(HasSubstr("s3cr3t-pass")));
}

// Two outputs and two microphones on a private server; the outputs' monitors are sources
// too, and must never be offered as microphones.
class RecordingDevices : public RecordingConfig {
protected:
    void SetUp() override {
        RecordingConfig::SetUp();
        server_.add_sink("reelvane_speakers", "Test Speakers");
        server_.add_source("reelvane_mic_usb", "Micrófono USB");
        server_.add_sink("reelvane_headset", "Headset");
        server_.add_source("reelvane_mic_cam", "Webcam Mic");
    }
    void write_scenes(const json& document) { write_file(scenes(), document.dump()); }

    PulseServer server_;
};

TEST_F(RecordingDevices, ListAudioDevicesGivesMicrophonesAndOutputsByNameAndDescription) {
    EXPECT_EQ(call("listAudioDevices"), json({{"success", true},
                                              {"devices",
                                               {{"microphones",
                                                 {{{"id", "reelvane_mic_usb"}, {"name", "Micrófono USB"}},
                                                  {{"id", "reelvane_mic_cam"}, {"name", "Webcam Mic"}}}},
                                                {"outputs",
                                                 {{{"id", "reelvane_speakers"}, {"name", "Test Speakers"}},
                                                  {{"id", "reelvane_headset"}, {"name", "Headset"}}}}}}}));
}

TEST_F(RecordingDevices, MicrophoneIndexChoosesTheMicSourcesDevice) {
    struct Case {
        json config;
        std::string device;
    };
    const Case cases[] = {
        {{{"microphone_index", 1}}, "reelvane_mic_cam"},
        {{{"microphone_index", 0}}, "reelvane_mic_usb"},
        {{{"microphone_index", 1.0}}, "reelvane_mic_cam"},
        {{{"microphone_index", -1}}, "reelvane_mic_usb"},
        {{{"microphone_index", 0.5}}, "reelvane_mic_usb"},
        {{{"microphone_index", 2}}, "default"},  // the monitors do not count
        {{{"microphone_index", 5}}, "default"},
        {{{"microphone_index", 1e300}}, "default"},
        {{{"microphone_index", "1"}}, "default"},
        {{{"microphone_index", nullptr}}, "default"},
        {{{"capture_engine", "obs"}}, "default"},
        {"text", "default"},
    };
    for (const auto& c : cases) {
        // The stored section's index does not count, only the one saved.
        write_recording({{"microphone_index", 1}});
        write_scenes({{"current_scene", "Scene"},
                      {"sources",
                       {{{"name", "Mic"}, {"settings", {{"device_id", "old"}, {"gain", 3}}}},
                        {{"name", "Desktop Audio"}, {"settings", {{"device_id", "old"}}}},
                        {{"name", "Mic"}},
                        {{"name", "Mic"}, {"settings", "weird"}},
                        {{"name", "mic"}, {"settings", {{"device_id", "old"}}}},
                        "Mic"}}});
        call("saveRecordingConfig", {{"config", c.config}});
        const json saved = saved_scenes();
        const json expected = {{"current_scene", "Scene"},
                               {"sources",
                                {{{"name", "Mic"}, {"settings", {{"device_id", c.device}, {"gain", 3}}}},
                                 {{"name", "Desktop Audio"}, {"settings", {{"device_id", "old"}}}},
                                 {{"name", "Mic"}, {"settings", {{"device_id", c.device}}}},
                                 {{"name", "Mic"}, {"settings", "weird"}},
                                 {{"name", "mic"}, {"settings", {{"device_id", "old"}}}},
                                 "Mic"}}};
        EXPECT_EQ(saved, expected) << c.config.dump();
    }
    // Written in the settings store's form.
    EXPECT_EQ(read_file(scenes()), settings_text(saved_scenes()));
}

TEST_F(RecordingDevices, TheSceneCollectionIsReplacedWholeKeepingItsPermissions) {
    write_scenes({{"sources", {{{"name", "Mic"}, {"settings", json::object()}}}}});
    fs::permissions(scenes(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    struct stat before {};
    ASSERT_EQ(::stat(scenes().c_str(), &before), 0);

    call("saveRecordingConfig", {{"config", {{"microphone_index", 0}}}});
    struct stat after {};
    ASSERT_EQ(::stat(scenes().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino)
        << "the new collection is renamed over the old file, never written into it in place";
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(saved_scenes()["sources"][0]["settings"]["device_id"], "reelvane_mic_usb");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scenes().parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("REELVANE_Recording.json"));
}

TEST_F(RecordingDevices, ASceneCollectionThatIsNoJsonIsLeftAloneAndLogged) {
    for (std::string text : {"{\"sources\": [{\"name\": \"Mic\"", "", "\xff\xfe{}"}) {
        write_file(scenes(), text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(call("saveRecordingConfig", {{"config", {{"microphone_index", 0}}}}), json({{"success", true}}));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(scenes()), text);
        EXPECT_THAT(log, HasSubstr("REELVANE_Recording.json: no es JSON válido; se deja sin cambios"));
        // The later steps still ran.
        EXPECT_EQ(config()["recording"]["microphone_index"], 0);
        EXPECT_TRUE(fs::exists(obs_config() / "basic/profiles/REELVANE_Recording/recordEncoder.json"));
    }
}

// Settings and a scene collection that are FIFOs (the collection through a link) are
// neither read with a blocking open nor replaced; the saved section is kept in memory.
TEST_F(RecordingDevices, FifosInPlaceOfTheFilesAreLeftAlone) {
    ASSERT_EQ(::mkfifo((resources_ / "config.json").c_str(), 0600), 0);
    fs::create_directories(scenes().parent_path());
    ASSERT_EQ(::mkfifo((scenes().parent_path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", scenes());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("saveRecordingConfig", {{"config", {{"microphone_index", 0}}}}), json({{"success", true}}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("config.json: no se pudo escribir: no es un archivo regular; se mantienen en memoria"));
    EXPECT_THAT(log, HasSubstr("REELVANE_Recording.json: no es un archivo regular; se deja sin cambios"));
    EXPECT_EQ(reported()["microphone_index"], 0);
    EXPECT_EQ(fs::symlink_status(resources_ / "config.json").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::symlink_status(scenes().parent_path() / "fifo").type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(scenes()));
}

TEST_F(RecordingDevices, AMissingSceneCollectionStaysMissingAndTheProfileFollowsTheEncoder) {
    call("saveRecordingConfig", {{"config", {{"video_encoder", "nvenc"}, {"microphone_index", 0}}}});
    EXPECT_FALSE(fs::exists(scenes()));
    const fs::path profile = obs_config() / "basic/profiles/REELVANE_Recording";
    EXPECT_EQ(json::parse(read_file(profile / "recordEncoder.json"))["preset2"], "p1");
    EXPECT_EQ(json::parse(read_file(profile / "service.json")),
              json({{"settings", {{"key", ""}, {"server", ""}}}, {"type", "rtmp_custom"}}));
}

}  // namespace
