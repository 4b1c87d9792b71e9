// Runs the built tickscribe binary in a scratch folder and checks files, streams and exit codes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Writes raw bytes, replacing any existing file; the temporary stream is flushed and closed at the
// end of the statement.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct RunResult {
    // Stays -1 when the child did not exit normally, for example when killed by a signal.
    int status = -1;
    std::string out;
    std::string err;
};

class ScratchFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and path_ is
    // taken from it only afterwards.
    ScratchFolder() {
        std::string pattern = ::testing::TempDir() + "tickscribe_cli_XXXXXX";
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    // Removes the folder and everything in it, including whatever the binary wrote.
    ~ScratchFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

    // Runs tickscribe with args in this folder; its streams go to files outside the folder's
    // listing checks.
    RunResult run(const std::vector<std::string>& args) const {
        // Named after the unique folder, so two scratch folders never share stream files.
        const fs::path out = path_.string() + ".out";
        const fs::path err = path_.string() + ".err";
        const pid_t pid = ::fork();
        // In the child, only argv building, opening, chdir and exec run before the image is
        // replaced. Every failure path uses _exit, so the child never returns into the test runner
        // or runs its exit handlers.
        if (pid == 0) {
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(TICKSCRIBE_BINARY));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Truncated on open, so nothing from an earlier run can appear in this one.
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Exit status 127 marks a setup failure; every expected status here is 0 or 1, so it
            // shows up as a mismatch.
            if (outFd < 0 || errFd < 0 || ::chdir(path_.c_str()) != 0) ::_exit(127);
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
            ::execv(TICKSCRIBE_BINARY, argv.data());
            ::_exit(127);
        }
        RunResult run;
        int status = 0;
        // Blocks until the child ends, so both stream files are complete before they are read.
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS only has meaning after a normal exit, hence the -1 otherwise.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(out);
        run.err = readFile(err);
        fs::remove(out);
        fs::remove(err);
        return run;
    }

    // Names only, sorted so comparisons do not depend on directory order; the iterator skips . and
    // .. and does not descend into subfolders.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path path_;
};

// The exact bytes of a failure result: five lines, empty players and rounds, and no final line
// feed. The message is inserted as is, so messages used here must need no JSON escaping.
std::string failureFile(const std::string& message) {
    return "{\n  \"players_info\": [],\n  \"round_data\": {},\n  \"error_message\": \"" + message + "\"\n}";
}

constexpr const char* kNotADemo = "not a demo file";

struct CliCase {
    std::string name;
    std::vector<std::string> files;  // created before the run, holding kNotADemo
    std::vector<std::string> args;
    int status;
    std::string err;                    // exact standard error
    std::optional<std::string> output;  // the analysis file written, if any
    std::string errorPrefix;            // start of its error message
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRunTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineRunTest, FilesStreamsAndStatus) {
    const CliCase& c = GetParam();
    ScratchFolder folder;
    for (const std::string& f : c.files) writeFile(folder.path() / f, kNotADemo);
    const RunResult run = folder.run(c.args);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> expectedListing = c.files;
    // The inputs plus at most one output file, so the output is the only entry a run may add.
    if (c.output) expectedListing.push_back(*c.output);
    std::sort(expectedListing.begin(), expectedListing.end());
    EXPECT_EQ(folder.listing(), expectedListing);  // also: no temporary file left behind
    // Inputs must be unchanged byte for byte, which catches an output written over the demo.
    for (const std::string& f : c.files) EXPECT_EQ(readFile(folder.path() / f), kNotADemo) << f;

    if (!c.output) {
        EXPECT_EQ(run.out, "");
        return;
    }
    const std::string file = readFile(folder.path() / *c.output);
    // Standard output carries the same document followed by one line feed.
    EXPECT_EQ(run.out, file + "\n");
    // The five-line failure file, no final line feed.
    const std::string head = failureFile(c.errorPrefix).substr(0, failureFile(c.errorPrefix).size() - 3);
    EXPECT_EQ(file.substr(0, head.size()), head);
    EXPECT_TRUE(file.ends_with("\"\n}")) << file;
    // Four line feeds mean the message itself added no lines.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << file;
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / *c.output).c_str(), &info), 0);
    // Masks off the file type bits and compares only the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Texts compared whole against standard error carry their trailing line feed; kOpenError and
// kParseError are message prefixes without one.
constexpr const char* kUsage = "Uso: tickscribe <path_to_demo> [-o output.json]\n";
constexpr const char* kMissingOutput = "-o requiere un argumento\n";
constexpr const char* kOpenError = "Error opening demo file: ";
constexpr const char* kParseError = "Error parsing demo: ";

// A missing or unparsable demo still exits 1, yet writes the failure file and names it on standard
// error. Derived names replace only the last extension, so match.tar.dem gives
// match.tar_analysis.json and match. gives match_analysis.json. An empty -o value falls back to
// the derived name, and an extra positional such as b.dem is ignored. Refusals exit 1 and write no
// file: an output equal to the demo, even spelled ./x.dem, or one inside a missing folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRunTest,
    ::testing::Values(CliCase{"NoArguments", {}, {}, 1, kUsage, std::nullopt, ""},
                      CliCase{"OnlyOutput", {}, {"-o", "out.json"}, 1, kUsage, std::nullopt, ""},
                      CliCase{
                          "OutputFlagLast", {"match.dem"}, {"match.dem", "-o"}, 1, kMissingOutput, std::nullopt, ""},
                      CliCase{"MissingDemo",
                              {},
                              {"missing.dem"},
                              1,
                              "Analysis written to: missing_analysis.json\n",
                              "missing_analysis.json",
                              std::string(kOpenError) + "missing.dem: No such file or directory"},
                      CliCase{"UnreadableDemo",
                              {"match.tar.dem"},
                              {"match.tar.dem"},
                              1,
                              "Analysis written to: match.tar_analysis.json\n",
                              "match.tar_analysis.json",
                              kParseError},
                      CliCase{"EmptyOutputDerives",
                              {"x.dem"},
                              {"-o", "", "x.dem"},
                              1,
                              "Analysis written to: x_analysis.json\n",
                              "x_analysis.json",
                              kParseError},
                      CliCase{"LongOutputFlag",
                              {"match.dem"},
                              {"--output", "out.json", "match.dem", "b.dem"},
                              1,
                              "Analysis written to: out.json\n",
                              "out.json",
                              kParseError},
                      CliCase{"PointAtEnd",
                              {"match."},
                              {"match."},
                              1,
                              "Analysis written to: match_analysis.json\n",
                              "match_analysis.json",
                              kParseError},
                      CliCase{"OutputIsTheDemo",
                              {"x.dem"},
                              {"x.dem", "-o", "x.dem"},
                              1,
                              "Error writing output file: the output path is the demo file itself: x.dem\n",
                              std::nullopt,
                              ""},
                      CliCase{"OutputIsTheDemoByAnotherName",
                              {"x.dem"},
                              {"x.dem", "-o", "./x.dem"},
                              1,
                              "Error writing output file: the output path is the demo file itself: ./x.dem\n",
                              std::nullopt,
                              ""},
                      CliCase{"OutputFolderMissing",
                              {"x.dem"},
                              {"x.dem", "-o", "nodir/out.json"},
                              1,
                              "Error writing output file: create nodir/out.json: No such file or directory\n",
                              std::nullopt,
                              ""}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; });

// A user asking for help gets the usage line and no file, even beside a demo path.
TEST(CommandLineRunTest, HelpPrintsTheUsageAndWritesNothing) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"match.dem", "--help"}, {"-h", "match.dem", "-o", "out.json"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ScratchFolder folder;
        writeFile(folder.path() / "match.dem", kNotADemo);
        const RunResult run = folder.run(args);
        // Help counts as success: status 0, with the usage on standard output rather than on
        // standard error as for argument errors.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "");
        // No output file appears, even when -o names one.
        EXPECT_EQ(folder.listing(), std::vector<std::string>{"match.dem"});
    }
}

TEST(CommandLineRunTest, ReplacesExistingOutputWhole) {
    ScratchFolder folder;
    // A 10000-byte file with mode 0600 shows whether the new content replaces the old entirely or
    // leaves a longer tail behind.
    writeFile(folder.path() / "old.json", std::string(10000, 'x'));
    ::chmod((folder.path() / "old.json").c_str(), 0600);
    const RunResult run = folder.run({"missing.dem", "-o", "old.json"});
    EXPECT_EQ(run.status, 1);
    // Exact equality, so any leftover bytes past the shorter failure document fail the check.
    EXPECT_EQ(readFile(folder.path() / "old.json"),
              failureFile("Error opening demo file: missing.dem: No such file or directory"));
    // No temporary or backup file may remain beside the output.
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"old.json"});
}

// Names the output folder allows, and outputs that are not plain files: the file is written
// where the name leads, and what the name is stays as it was.
TEST(CommandLineRunTest, LongOutputNameIsWritten) {
    ScratchFolder folder;
    // 250 + 5 gives 255 characters, the longest single name common Linux filesystems accept.
    const std::string name = std::string(250, 'n') + ".json";
    const RunResult run = folder.run({"missing.dem", "-o", name});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(readFile(folder.path() / name),
              failureFile("Error opening demo file: missing.dem: No such file or directory"));
    EXPECT_EQ(folder.listing(), std::vector<std::string>{name});
}

TEST(CommandLineRunTest, LinkedOutputWritesItsTarget) {
    ScratchFolder folder;
    fs::create_directory(folder.path() / "real");
    writeFile(folder.path() / "real/out.json", "old");
    // link.json points at an existing file. dangling.json points at a file that does not exist
    // yet, which the run is expected to create through the link.
    fs::create_symlink("real/out.json", folder.path() / "link.json");
    fs::create_symlink("real/new.json", folder.path() / "dangling.json");
    // After each run the name must still be a link, not a regular file put in its place.
    for (const std::string link : {"link.json", "dangling.json"}) {
        const RunResult run = folder.run({"missing.dem", "-o", link});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(fs::is_symlink(folder.path() / link)) << link;
    }
    const std::string expected = failureFile("Error opening demo file: missing.dem: No such file or directory");
    EXPECT_EQ(readFile(folder.path() / "real/out.json"), expected);
    EXPECT_EQ(readFile(folder.path() / "real/new.json"), expected);
    // listing does not descend, so real stands for both targets, and no new entry may appear
    // beside the links.
    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"dangling.json", "link.json", "real"}));
}

TEST(CommandLineRunTest, FifoOutputIsWrittenThrough) {
    ScratchFolder folder;
    const fs::path fifo = folder.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A reader that is already there lets the writer open the FIFO without waiting.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The run ends before anything is read, so the whole failure document has to fit in the pipe's
    // buffer while the reader waits.
    const RunResult run = folder.run({"missing.dem", "-o", "out.fifo"});
    std::string received;
    char buffer[4096];
    // Stops at end of file, which comes once the writer has closed, or at -1 from the nonblocking
    // descriptor.
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(received, failureFile("Error opening demo file: missing.dem: No such file or directory"));
    // symlink_status inspects the entry itself, so a FIFO replaced by a regular file would fail
    // here.
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// The shared demo clips: each analyses cleanly into a well-formed file.
TEST(SharedDemosTest, AnalyseWithoutError) {
    // The folder comes from a build-time definition; when it is absent the test is skipped rather
    // than failed.
    const fs::path demos = fs::path(REELVANE_SHARED_DIR) / "demos";
    if (!fs::is_directory(demos)) GTEST_SKIP() << "no shared demos at " << demos;
    int analysed = 0;
    for (const auto& entry : fs::directory_iterator(demos)) {
        // Files without the .dem extension are ignored.
        if (entry.path().extension() != ".dem") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ScratchFolder folder;
        const RunResult run = folder.run({entry.path().string(), "-o", "out.json"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string file = readFile(folder.path() / "out.json");
        EXPECT_EQ(run.out, file + "\n");
        // Parsing without exceptions marks bad input as discarded instead of throwing.
        // ordered_json keeps keys in written order, which the key check relies on.
        const auto json = nlohmann::ordered_json::parse(file, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << file;
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"players_info", "round_data", "error_message"}));
        // A successful analysis writes a null error_message, unlike the string in the failure
        // document.
        EXPECT_TRUE(json["error_message"].is_null()) << json["error_message"];
        ++analysed;
    }
    // Keeps a folder with no .dem files from passing vacuously.
    EXPECT_GT(analysed, 0);
}

// A demo whose frame header is zeroed part-way: the zeros read as a stop command, which the
// preamble shows to come too early, so the analysis warns and keeps what came before.
TEST(SharedDemosTest, ZeroedFrameHeaderIsReadAsATruncatedDemo) {
    const fs::path whole = fs::path(REELVANE_SHARED_DIR) / "demos" / "14090.dem";
    if (!fs::exists(whole)) GTEST_SKIP() << "no shared demo at " << whole;
    ScratchFolder folder;
    std::string bytes = readFile(whole);
    // Zeroes a fixed 128-byte span of the copy; the shared file itself is untouched.
    std::fill(bytes.begin() + 506855, bytes.begin() + 506983, '\0');
    writeFile(folder.path() / "damaged.dem", bytes);

    const RunResult run = folder.run({"damaged.dem", "-o", "out.json"});
    // Exit status 0 despite the damage: the early stop yields partial data and a warning, not an
    // error.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Warning: demo terminó inesperadamente, usando data parcial\n"), std::string::npos)
        << run.err;
    const auto json = nlohmann::json::parse(readFile(folder.path() / "out.json"));
    EXPECT_TRUE(json["error_message"].is_null()) << json["error_message"];
    std::vector<std::string> names;
    for (const auto& player : json["players_info"]) names.push_back(player["name"]);
    std::sort(names.begin(), names.end());
    // The whole clip has four.
    EXPECT_EQ(names, (std::vector<std::string>{"Ferris", "Partridge"}));
}

}  // namespace
