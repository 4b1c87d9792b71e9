/*
 * Tests the signature check and the update flow against a local HTTP server. Keys makes two key
 * pairs with a signing tool run as a child process, and signs files with either pair. The Update
 * fixture builds an UpdaterConfig aimed at that server, publishes a JSON manifest and a package
 * route, and records the percentages sent with the download message. Each test calls
 * check_for_updates, then checks the result, the captured standard error, the server's hit count
 * and the files left in the install directory. The last test runs the update_child program under a
 * shell and reads its redirected output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/process.h"
#include "shell/update_check.h"
#include "support.h"

#include <sys/utsname.h>

#include <set>

namespace reelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A test key and signatures made by the stand-in site's signing tool.
class Keys {
public:
    // Two pairs are made so that a signature from "other" can be checked against the "k" public
    // key. Each keygen writes a secret file and a ".pub" file in the temporary directory.
    Keys() {
        run({DEVSITE_SIGN, "keygen", (dir.path() / "k").string(), (dir.path() / "k.pub").string()});
        run({DEVSITE_SIGN, "keygen", (dir.path() / "other").string(), (dir.path() / "other.pub").string()});
    }
    // Reads the "k" public key text afresh on each call; the Minisign test expects it to be 152
    // bytes.
    std::string public_key() const { return read_file(dir.path() / "k.pub"); }
    fs::path public_key_file() const { return dir.path() / "k.pub"; }
    // Runs the tool with the secret key file named `key`, adding "--legacy" for the older format,
    // and returns the signature text it wrote. Every call overwrites the same "sig" file, so the
    // returned string must be kept before signing again.
    std::string sign(const fs::path& file, const std::string& key = "k", bool legacy = false) const {
        std::vector<std::string> argv{DEVSITE_SIGN, "sign"};
        if (legacy) argv.push_back("--legacy");
        argv.insert(argv.end(), {(dir.path() / key).string(), file.string(), (dir.path() / "sig").string()});
        run(argv);
        return read_file(dir.path() / "sig");
    }

private:
    // Each tool run gets ten seconds. A failed ASSERT inside this void helper returns only from
    // the helper, not from the calling test.
    static void run(std::vector<std::string> argv) {
        auto code = platform::run_to_end({.argv = std::move(argv)}, std::chrono::seconds(10));
        ASSERT_TRUE(code && *code == 0);
    }
    TempDir dir;
};

// Loops over both signature formats. Each signature must verify the signed file and be rejected
// for a file that differs by one trailing character. Afterwards a signature from "other" must fail
// with its own message.
TEST(Minisign, BothAlgorithmsVerifyAndTamperingFails) {
    Keys keys;
    TempDir dir;
    write_file(dir.path() / "file", "signed contents");
    for (bool legacy : {false, true}) {
        const auto signature = keys.sign(dir.path() / "file", "k", legacy);
        EXPECT_TRUE(platform::minisign_verify_file(dir.path() / "file", keys.public_key(), signature));
        write_file(dir.path() / "tampered", "signed contents!");
        auto tampered = platform::minisign_verify_file(dir.path() / "tampered", keys.public_key(), signature);
        ASSERT_FALSE(tampered);
        EXPECT_EQ(tampered.error(), "signature verification failed");
    }
    auto other =
        platform::minisign_verify_file(dir.path() / "file", keys.public_key(), keys.sign(dir.path() / "file", "other"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "the signature was made with another key");
    EXPECT_EQ(keys.public_key().size(), 152u);
}

// Each test gets a fresh server, fresh keys and an install directory holding keep.txt, which later
// checks use to show that files outside the package survive.
class Update : public ::testing::Test {
protected:
    Update() {
        fs::create_directories(install.path());
        write_file(install.path() / "keep.txt", "current");
    }
    // temp_dir equals install_dir, so any download or scratch file left behind would show up in
    // the directory listings the tests compare. The program path does not exist.
    UpdaterConfig config() {
        UpdaterConfig c;
        c.endpoint = server.base() + "/latest.json";
        c.public_key = keys.public_key();
        c.current_version = "0.1.20";
        c.target = update_target();
        c.install_dir = install.path();
        c.temp_dir = install.path();
        c.program = "/nonexistent/program";
        c.manifest_timeout = std::chrono::seconds(5);
        c.download_timeout = std::chrono::seconds(5);
        return c;
    }
    // The manifest offers the package for `platform` only.
    void publish(const std::string& version, const std::string& package, const std::string& signature, bool sized,
                 const std::string& platform = update_target()) {
        // The manifest holds one version and one platform entry that points at /package.zip with
        // the given signature text.
        const nlohmann::json manifest = {
            {"version", version},
            {"platforms", {{platform, {{"url", server.base() + "/package.zip"}, {"signature", signature}}}}}};
        // The manifest is serialized once and captured by value, so every hit on the route gets
        // the same bytes.
        server.server().Get("/latest.json", [text = manifest.dump()](const httplib::Request&, httplib::Response& r) {
            r.set_content(text, "application/json");
        });
        // With `sized` set, the package goes out as one body of known length. Otherwise it is
        // streamed with chunked encoding, so the client never learns a total.
        server.server().Get("/package.zip", [package, sized](const httplib::Request&, httplib::Response& r) {
            if (sized) {
                r.set_content(package, "application/zip");
                return;
            }
            // The package goes out in slices of at most 300 bytes; a 700-byte package is sent as
            // 300, 300 and 100.
            r.set_chunked_content_provider("application/zip", [package](size_t, httplib::DataSink& sink) {
                for (std::size_t at = 0; at < package.size(); at += 300)
                    sink.write(package.data() + at, std::min<std::size_t>(300, package.size() - at));
                sink.done();
                return true;
            });
        });
    }
    // Percents sent with the "Downloading update…" message, in order; an empty optional means no
    // percent was given.
    std::vector<std::optional<std::uint32_t>> percents;
    // Default sink for most tests. It ignores the phase and every other message.
    UpdateStatusSink sink = [this](std::string_view, std::string_view message, std::optional<std::uint32_t> percent) {
        if (message == "Downloading update…") percents.push_back(percent);
    };
    LoopbackServer server;
    Keys keys;
    TempDir install;
};

// The endpoint points at closed_base(). The check still returns success and writes a line starting
// with the updater error prefix to stderr.
TEST_F(Update, NoNetworkWritesOneLineAndGoesOn) {
    auto c = config();
    c.endpoint = closed_base() + "/latest.json";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(check_for_updates(c, sink));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::StartsWith("[reelvane] updater check error: "));
}

// A build asks for the package of the processor it was built for, the one it runs on.
TEST_F(Update, TheBuildAsksForItsOwnProcessorsPackage) {
    // uname fills `machine` with the kernel's machine name, for example "x86_64", so
    // update_target() must then be "linux-x86_64".
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_EQ(update_target(), std::string("linux-") + machine.machine);
}

// A newer version without a package for this processor is no update, said as such.
TEST_F(Update, AManifestWithoutThisProcessorOffersNoUpdate) {
    // 0.2.0 is offered only for linux-riscv64. The check succeeds, logs which version lacks a
    // package for this target, and never fetches the package.
    publish("0.2.0", "unused", "unused", true, "linux-riscv64");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(check_for_updates(config(), sink));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[reelvane] updater: no update for this processor: version 0.2.0 has no package for " + update_target() + "\n");
    EXPECT_EQ(server.hits("/package.zip"), 0);
}

// The manifest's text stays on the diagnostic's line: it cannot start a line of its own.
TEST_F(Update, AManifestsVersionCannotStartALineOfItsOwn) {
    // The version carries CR, LF and a forged prefix. The error prints it quoted with \n and \r
    // escaped, so stderr holds exactly one line ending in the single real newline.
    publish("0.2.0\n[reelvane] forged\r\n", "unused", "unused", true);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(check_for_updates(config(), sink));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[reelvane] updater check error: not a version: \"0.2.0\\n[reelvane] forged\\r\\n\"\n");
}

// An equal version is not newer, so the package route is never hit.
TEST_F(Update, SameVersionDownloadsNothing) {
    publish("0.1.20", "unused", "unused", true);
    EXPECT_TRUE(check_for_updates(config(), sink));
    EXPECT_EQ(server.hits("/package.zip"), 0);
}

// The package is signed with the other key. The download runs to completion, with the last percent
// at 100, before verification fails. update_child does not appear in the install directory, and
// keep.txt keeps its text.
TEST_F(Update, BadSignatureKeepsTheCurrentVersion) {
    const fs::path package = fixture("update_package.zip");
    publish("0.2.0", read_file(package), keys.sign(package, "other"), true);
    auto result = check_for_updates(config(), sink);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("signature does not verify"));
    EXPECT_FALSE(fs::exists(install.path() / "update_child"));
    EXPECT_EQ(read_file(install.path() / "keep.txt"), "current");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100u);
}

// A chunked package has no size, so every reported percent is empty. The signature is from
// "other", so the check still fails after the download.
TEST_F(Update, PackageWithoutSizeSendsNoPercent) {
    const fs::path package = fixture("update_package.zip");
    publish("0.2.0", read_file(package), keys.sign(package, "other"), false);
    EXPECT_FALSE(check_for_updates(config(), sink));
    ASSERT_FALSE(percents.empty());
    for (auto& p : percents) EXPECT_FALSE(p);
}

// A zero-byte package sends no "Downloading update…" message at all. A valid signature over an
// empty file still fails, because the content is no ZIP.
TEST_F(Update, EmptyPackageDividesNothingAndFails) {
    TempDir dir;
    write_file(dir.path() / "empty", "");
    publish("0.2.0", "", keys.sign(dir.path() / "empty"), true);
    auto result = check_for_updates(config(), sink);
    ASSERT_FALSE(result);  // a signed empty file is no ZIP package
    EXPECT_TRUE(percents.empty());
}

// A folder already sits at zz/blocked.txt, so installing that entry fails part way. The checks
// show that a.txt has its old text, b.txt is absent, the folder and its file are intact, and only
// a.txt, keep.txt and zz remain.
TEST_F(Update, InstallFailingHalfWayPutsEveryOldFileBack) {
    const fs::path package = fixture("update_conflict.zip");
    publish("0.2.0", read_file(package), keys.sign(package), true);
    write_file(install.path() / "a.txt", "old a");
    write_file(install.path() / "zz/blocked.txt/inside", "in the way");
    std::vector<std::string> messages;
    // Collects every message. One of them must be "Update failed: " followed by the returned
    // error.
    auto result = check_for_updates(config(), [&](std::string_view, std::string_view message,
                                                  std::optional<std::uint32_t>) { messages.emplace_back(message); });
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("blocked.txt"));
    EXPECT_THAT(messages, ::testing::Contains("Update failed: " + result.error()));
    EXPECT_EQ(read_file(install.path() / "a.txt"), "old a");
    EXPECT_FALSE(fs::exists(install.path() / "b.txt"));
    EXPECT_EQ(read_file(install.path() / "zz/blocked.txt/inside"), "in the way");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(install.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"a.txt", "keep.txt", "zz"}));
}

// The check runs in a separate update_child process copied into the install directory, because the
// config's program, arguments and install directory all come from that process.
TEST_F(Update, NewerSignedPackageIsInstalledAndRestarted) {
    const fs::path package = fixture("update_package.zip");
    publish("0.2.0", read_file(package), keys.sign(package), true);
    fs::copy_file(UPDATE_CHILD, install.path() / "update_child");
    const fs::path out = install.path() / "out.txt";
    // "$0" to "$3" are the words after the -c script: the program, the manifest address, the key
    // file and the output path. exec keeps the same process, so the redirection stays on it.
    auto code = platform::run_to_end(
        {.argv = {"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" > \"$3\"", (install.path() / "update_child").string(),
                  server.base() + "/latest.json", keys.public_key_file().string(), out.string()}},
        std::chrono::seconds(20));
    ASSERT_TRUE(code) << code.error();
    const std::string output = read_file(out);
    EXPECT_THAT(output, HasSubstr("status: update|Downloading update…|100"));
    EXPECT_THAT(output, HasSubstr("status: update|Installing update…|null"));
    // The output must show a restart line with the same two arguments and no "returned:" line.
    // update_child prints that line only if check_for_updates comes back.
    EXPECT_THAT(output, HasSubstr("restarted:" + server.base() + "/latest.json " + keys.public_key_file().string()));
    EXPECT_THAT(output, Not(HasSubstr("returned:")));
    // data/new.txt comes from the package and keep.txt is untouched. The listing shows that no
    // download or temporary file stayed behind.
    EXPECT_EQ(read_file(install.path() / "data/new.txt"), "new data\n");
    EXPECT_EQ(read_file(install.path() / "keep.txt"), "current");
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(install.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"data", "keep.txt", "out.txt", "update_child"}));
}

}  // namespace
}  // namespace reelvane::test
