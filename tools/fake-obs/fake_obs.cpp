// A stand-in for OBS Studio's obs-websocket server (protocol 5, JSON) that tests start
// on a loopback port. It keeps a small recording/streaming state, answers the requests
// the program sends, and can be told to fail, delay, ignore or drop chosen requests.
//
// Standalone: fake-obs [--port N] [--password P] [options]; with port 0 (the default) it
// picks a free port and prints "PORT <n>" on standard output once it listens.
// As OBS: a copy named like OBS's executable, started with "--portable", reads the
// websocket settings where OBS Studio 29's obs-websocket 5.1 keeps them: section
// [OBSWebSocket] of "../../config/obs-studio/global.ini" (relative to its working
// folder) with ServerEnabled, ServerPort, AuthRequired and ServerPassword. Like that
// OBS it ignores "plugin_config/obs-websocket/config.json", and without the section (a
// first load) or with ServerEnabled=false its server stays off. More options come from
// the environment variable FAKE_OBS_FLAGS (split at spaces).
//
// Like OBS Studio 29 it refuses SetRecordDirectory as unknown (status 204) and records
// into the profile's record path: "AdvOut"/"RecFilePath" when "Output"/"Mode" is
// "Advanced", else "SimpleOutput"/"FilePath" (both set with SetProfileParameter).
// Either way it runs until it is killed. Like that OBS it answers StartRecord before its
// output runs: until it does (--record-start-ms later), GetRecordStatus reports the output
// inactive and StopRecord, PauseRecord and ResumeRecord are refused as not running; its
// "outputBytes" stays 0 until the first packet (--first-packet-ms after that), and a
// recording stopped before then is finished as "no frames", a file no player reads. It
// answers StopRecord at once and goes on finishing the file for a moment: GetRecordStatus
// reports the output active and StartRecord is refused as running until then. In a record
// folder the test chose (--record-dir, or the profile's record path) the file
// "<format>.mkv" holds "recording" from the output's start on and "finished" once it is
// finished; a fake killed before then leaves it unfinished, as OBS leaves a broken file.
//
// Options:
//   --fail Type=code        answer Type with a failure of that status code
//   --delay Type=ms         answer Type only after that many milliseconds
//   --silent Type           never answer Type
//   --freeze-at Type        stop answering at Type, as an OBS whose request handling hangs:
//                           from the first Type on no request gets an answer on any
//                           connection, while the connections stay open (closing
//                           handshakes are still answered)
//   --stop-at Type          stop as an OBS stopped by a signal: the process stops itself
//                           (SIGSTOP) when Type arrives, so that nothing is read or
//                           answered any more on any connection, closing handshakes
//                           included, until it is continued
//   --drop Type             close the connection when Type arrives
//   --null-parameter-value  GetProfileParameter answers "parameterValue": null
//   --no-output-path        StopRecord answers without "outputPath"
//   --start-delay ms        listen only after that many milliseconds
//   --log FILE              append every frame received, one line each (with
//                           --handshake-unanswered: the first line of each handshake request)
//   --argv-file FILE        write the command line (one argument a line) and the working folder
//   --record-dir DIR        the record folder while the profile names none
//   --record-directory-request  know SetRecordDirectory, as OBS 30 and later do
//   --record-start-ms ms    how long the record output takes to run after StartRecord (default 40)
//   --first-packet-ms ms    how long a running output takes to write its first packet (default 30)
//   --finish-ms ms          how long a stopped recording takes to finish (default 250)
//   --filename-format TEXT  the profile's "Output"/"FilenameFormatting" at the start
//   --handshake-unanswered  accept connections and never answer the websocket handshake, as
//                           an OBS that hangs while it starts, or another program on the port
//   --stream-unanswered     the stream's address never answers: as OBS does then, the
//                           stream stays inactive after StartStream, with nothing sent
//   --stream-lost-ms ms     the stream's peer goes away that long after StartStream:
//                           the output then reconnects, sending nothing more
//   --nested Type=levels    answer Type (or send the Hello, for Type "Hello") with a member
//                           "nested" holding lists nested that many levels deep
//   --garbled Type          answer Type with its answer broken off halfway, no JSON
//
// As OBS, it saves the stream service that SetStreamServiceSettings sets into its profile's
// "service.json" (the profile folder below the portable configuration, named by
// "--profile"), keeping the file it replaces as "service.json.bak".
//
// Like OBS, a started stream connects first (100 ms here) and then sends: GetStreamStatus
// reports "outputBytes" and "outputTotalFrames" moving from then on.

#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

struct Options {
    unsigned port = 0;
    std::string password;
    bool server_enabled = true;
    std::map<std::string, int> fail;
    std::map<std::string, int> delay_ms;
    std::set<std::string> silent;
    std::set<std::string> freeze_at;
    std::set<std::string> stop_at;
    std::set<std::string> drop;
    bool null_parameter_value = false;
    bool no_output_path = false;
    int start_delay_ms = 0;
    std::string log_path;
    std::string argv_path;
    std::string record_dir = "/tmp";
    bool record_dir_given = false;
    bool record_directory_request = false;
    int record_start_ms = 40;
    int first_packet_ms = 30;
    int finish_ms = 250;
    std::optional<std::string> filename_format;
    bool handshake_unanswered = false;
    bool stream_unanswered = false;
    std::optional<int> stream_lost_ms;
    std::map<std::string, int> nested;
    std::set<std::string> garbled;
    std::string profile;                                // "--profile", as OBS is started
    std::optional<std::filesystem::path> service_file;  // where OBS saves the stream service
};

struct ObsModel {
    // No request is answered any more (--freeze-at).
    std::atomic<bool> frozen{false};
    std::mutex mutex;
    // StartRecord was answered; the output runs once `output_running` is set.
    bool recording = false;
    bool output_running = false;
    bool has_packets = false;
    int take = 0;  // counts StartRecords, so that a late change finds its own recording
    bool paused = false;
    // A stopped recording's file is being finished.
    bool finishing = false;
    bool streaming = false;
    std::chrono::steady_clock::time_point stream_started;
    std::string record_dir;
    std::string output_path;  // the file of the current or last recording
    bool writes_file = false;
    std::map<std::string, std::string> profile;  // "Category/Name" -> value
    json stream_service = json::object();
};

// Where the next recording goes: the profile's record path and name format, as OBS names it.
std::string record_path(const ObsModel& obs) {
    auto format = obs.profile.find("Output/FilenameFormatting");
    std::string name = format != obs.profile.end() ? format->second : "recording";
    auto mode = obs.profile.find("Output/Mode");
    const std::string path_key =
        mode != obs.profile.end() && mode->second == "Advanced" ? "AdvOut/RecFilePath" : "SimpleOutput/FilePath";
    std::string folder = obs.record_dir;
    if (auto set = obs.profile.find(path_key); set != obs.profile.end()) folder = set->second;
    return folder + "/" + name + ".mkv";
}

std::mutex log_mutex;

void log_frame(const Options& options, const std::string& frame) {
    if (options.log_path.empty()) return;
    std::lock_guard guard(log_mutex);
    std::ofstream out(options.log_path, std::ios::app);
    out << frame << '\n';
}

std::pair<std::string, int> split_pair(const std::string& text) {
    auto eq = text.find('=');
    if (eq == std::string::npos) {
        std::cerr << "fake-obs: expected Type=value, got " << text << '\n';
        std::exit(2);
    }
    return {text.substr(0, eq), std::stoi(text.substr(eq + 1))};
}

void parse_flags(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "fake-obs: " << arg << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        if (arg == "--port")
            options.port = static_cast<unsigned>(std::stoul(next()));
        else if (arg == "--password")
            options.password = next();
        else if (arg == "--fail")
            options.fail.insert(split_pair(next()));
        else if (arg == "--delay")
            options.delay_ms.insert(split_pair(next()));
        else if (arg == "--silent")
            options.silent.insert(next());
        else if (arg == "--freeze-at")
            options.freeze_at.insert(next());
        else if (arg == "--stop-at")
            options.stop_at.insert(next());
        else if (arg == "--drop")
            options.drop.insert(next());
        else if (arg == "--null-parameter-value")
            options.null_parameter_value = true;
        else if (arg == "--no-output-path")
            options.no_output_path = true;
        else if (arg == "--start-delay")
            options.start_delay_ms = std::stoi(next());
        else if (arg == "--log")
            options.log_path = next();
        else if (arg == "--argv-file")
            options.argv_path = next();
        else if (arg == "--record-dir") {
            options.record_dir = next();
            options.record_dir_given = true;
        } else if (arg == "--record-directory-request")
            options.record_directory_request = true;
        else if (arg == "--first-packet-ms")
            options.first_packet_ms = std::stoi(next());
        else if (arg == "--record-start-ms")
            options.record_start_ms = std::stoi(next());
        else if (arg == "--finish-ms")
            options.finish_ms = std::stoi(next());
        else if (arg == "--filename-format")
            options.filename_format = next();
        else if (arg == "--handshake-unanswered")
            options.handshake_unanswered = true;
        else if (arg == "--stream-unanswered")
            options.stream_unanswered = true;
        else if (arg == "--stream-lost-ms")
            options.stream_lost_ms = std::stoi(next());
        else if (arg == "--nested")
            options.nested.insert(split_pair(next()));
        else if (arg == "--garbled")
            options.garbled.insert(next());
        else if (arg == "--profile")
            options.profile = next();
        // OBS's other arguments and their values pass unremarked.
        else if (arg == "--collection" || arg == "--scene")
            ++i;
    }
}

std::string trimmed(const std::string& text) {
    auto start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Reads the websocket settings the way OBS Studio 29 does in portable mode.
void read_portable_config(Options& options) {
    std::ifstream in("../../config/obs-studio/global.ini");
    std::map<std::string, std::string> websocket;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.starts_with('[')) {
            inside = line == "[OBSWebSocket]";
        } else if (auto eq = line.find('='); inside && eq != std::string::npos) {
            websocket[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
        }
    }
    options.server_enabled = websocket["ServerEnabled"] == "true";
    try {
        if (websocket.contains("ServerPort")) options.port = std::stoul(websocket["ServerPort"]);
    } catch (const std::exception&) {
        options.server_enabled = false;
    }
    options.password = websocket["AuthRequired"] == "false" ? "" : websocket["ServerPassword"];
}

std::string base64_sha256(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

json status(bool ok, int code, const std::string& comment = {}) {
    json s = {{"result", ok}, {"code", code}};
    if (!comment.empty()) s["comment"] = comment;
    return s;
}

// After `delay`, `change` runs under the model's lock, as OBS's output changes state on
// its own after answering.
template <typename Change>
void later(ObsModel& obs, int delay_ms, Change change) {
    std::thread([&obs, delay_ms, change = std::move(change)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        std::lock_guard guard(obs.mutex);
        change();
    }).detach();
}

// The record output starts running: its file appears, its first packet a moment later.
void run_record_output(const Options& options, ObsModel& obs) {
    obs.output_running = true;
    if (obs.writes_file) std::ofstream(obs.output_path, std::ios::trunc) << "recording";
    later(obs, options.first_packet_ms, [&obs, take = obs.take] {
        if (obs.take == take && obs.output_running) obs.has_packets = true;
    });
}

// Saves the stream service as OBS does: through a temporary file, the replaced file kept
// as "<name>.bak". Nothing without the profile folder.
void save_service(const std::filesystem::path& file, const json& data) {
    std::error_code ec;
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return;
    auto temporary = file;
    temporary += ".tmp";
    std::ofstream(temporary, std::ios::trunc)
        << json{{"settings", data["streamServiceSettings"]}, {"type", data["streamServiceType"]}}.dump();
    auto backup = file;
    backup += ".bak";
    if (std::filesystem::exists(file, ec)) std::filesystem::rename(file, backup, ec);
    std::filesystem::rename(temporary, file, ec);
}

// One request's answer: the status and, when there is one, the response data.
std::pair<json, json> answer(const Options& options, ObsModel& obs, const std::string& type, const json& data) {
    std::lock_guard guard(obs.mutex);
    if (auto failure = options.fail.find(type); failure != options.fail.end())
        return {status(false, failure->second, "fake failure"), nullptr};
    const json ok = status(true, 100);
    auto text_field = [&](const char* name) -> std::optional<std::string> {
        if (!data.is_object()) return std::nullopt;
        auto v = data.find(name);
        if (v == data.end() || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    };
    if (type == "GetVersion")
        return {ok, {{"obsVersion", "29.0.2"}, {"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}}};
    if (type == "StartRecord") {
        // obs-websocket asks only whether the output runs: a start while it is starting
        // is answered, and OBS starts nothing more.
        if (obs.output_running || obs.finishing) return {status(false, 500, "The output is already running."), nullptr};
        if (obs.recording) return {ok, nullptr};
        obs.recording = true;
        obs.paused = obs.has_packets = false;
        ++obs.take;
        obs.output_path = record_path(obs);
        // Files are written only into a folder the test chose.
        obs.writes_file = options.record_dir_given || obs.profile.contains("SimpleOutput/FilePath") ||
                          obs.profile.contains("AdvOut/RecFilePath");
        later(obs, options.record_start_ms, [&options, &obs, take = obs.take] {
            if (obs.take == take && obs.recording) run_record_output(options, obs);
        });
        return {ok, nullptr};
    }
    if (type == "StopRecord") {
        if (!obs.output_running) return {status(false, 501, "The output is not running."), nullptr};
        obs.recording = obs.output_running = obs.paused = false;
        obs.finishing = true;
        later(obs, options.finish_ms, [&obs, packets = obs.has_packets] {
            // OBS writes through the file it opened: a file deleted meanwhile stays gone.
            if (obs.writes_file && std::filesystem::exists(obs.output_path))
                std::ofstream(obs.output_path, std::ios::trunc) << (packets ? "finished" : "no frames");
            obs.finishing = false;
        });
        if (options.no_output_path) return {ok, json::object()};
        return {ok, {{"outputPath", obs.output_path}}};
    }
    if (type == "PauseRecord" || type == "ResumeRecord") {
        if (!obs.output_running) return {status(false, 501, "The output is not running."), nullptr};
        bool pause = type == "PauseRecord";
        if (obs.paused == pause)
            return {status(false, pause ? 502 : 503, pause ? "The output is paused." : "The output is not paused."),
                    nullptr};
        obs.paused = pause;
        return {ok, nullptr};
    }
    if (type == "GetRecordStatus")
        return {ok,
                {{"outputActive", obs.output_running || obs.finishing},
                 {"outputPaused", obs.paused},
                 {"outputBytes", obs.output_running && obs.has_packets ? 4096 : 0}}};
    if (type == "GetProfileParameter" || type == "SetProfileParameter") {
        auto category = text_field("parameterCategory");
        auto name = text_field("parameterName");
        if (!category || !name) return {status(false, 300, "A required field is missing."), nullptr};
        const std::string key = *category + "/" + *name;
        if (type == "SetProfileParameter") {
            auto value = text_field("parameterValue");
            if (!value) return {status(false, 300, "A required field is missing."), nullptr};
            obs.profile[key] = *value;
            return {ok, nullptr};
        }
        json value = nullptr;
        if (!options.null_parameter_value && obs.profile.contains(key)) value = obs.profile[key];
        return {ok, {{"parameterValue", value}, {"defaultParameterValue", nullptr}}};
    }
    if (type == "SetRecordDirectory" && options.record_directory_request) {
        auto folder = text_field("recordDirectory");
        if (!folder) return {status(false, 300, "A required field is missing."), nullptr};
        obs.record_dir = *folder;
        return {ok, nullptr};
    }
    if (type == "PressInputPropertiesButton") {
        auto input = text_field("inputName");
        if (!input || !text_field("propertyName")) return {status(false, 300, "A required field is missing."), nullptr};
        if (*input != "Navegador") return {status(false, 600, "No source was found."), nullptr};
        return {ok, nullptr};
    }
    if (type == "SetStreamServiceSettings") {
        if (!text_field("streamServiceType") || !data.contains("streamServiceSettings"))
            return {status(false, 300, "A required field is missing."), nullptr};
        obs.stream_service = data;
        if (options.service_file) save_service(*options.service_file, data);
        return {ok, nullptr};
    }
    if (type == "StartStream") {
        if (obs.streaming) return {status(false, 500, "The output is already running."), nullptr};
        // An address that does not answer ends the output at once, as OBS's ends after
        // its connection attempt.
        obs.streaming = !options.stream_unanswered;
        obs.stream_started = std::chrono::steady_clock::now();
        return {ok, nullptr};
    }
    if (type == "StopStream") {
        if (!obs.streaming) return {status(false, 501, "The output is not running."), nullptr};
        obs.streaming = false;
        return {ok, nullptr};
    }
    if (type == "GetStreamStatus") {
        // Connecting for 100 ms, then 25 frames and 50 000 bytes a second until the peer is lost.
        using std::chrono::milliseconds;
        auto sending_ms =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - obs.stream_started).count();
        bool reconnecting = false;
        if (options.stream_lost_ms && sending_ms > *options.stream_lost_ms) {
            sending_ms = *options.stream_lost_ms;
            reconnecting = true;
        }
        sending_ms = obs.streaming ? std::max<long long>(sending_ms - 100, 0) : 0;
        const bool active = obs.streaming;
        return {ok,
                {{"outputActive", active},
                 {"outputReconnecting", active && reconnecting},
                 {"outputBytes", sending_ms * 50},
                 {"outputTotalFrames", sending_ms / 40},
                 {"outputSkippedFrames", 0},
                 {"outputDuration", sending_ms},
                 {"outputCongestion", 0.0},
                 {"outputTimecode", "00:00:00.000"}}};
    }
    return {status(false, 204, "Your request type is not valid."), nullptr};
}

void close_with(websocket::stream<tcp::socket>& ws, int code, const char* reason) {
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
}

// The text of `message`, where the text "@nested@" is replaced by lists nested `levels`
// deep (written as text: a value that deep cannot be dumped).
std::string with_nested(const json& message, int levels) {
    const std::string marker = "\"@nested@\"";
    std::string text = message.dump();
    return text.replace(text.find(marker), marker.size(), std::string(levels, '[') + std::string(levels, ']'));
}

// `message` as sent for `name`: with its deep member or broken off when the options ask
// for that.
std::string message_text(const Options& options, const std::string& name, json message) {
    if (options.garbled.contains(name)) {
        const std::string text = message.dump();
        return text.substr(0, text.size() / 2);
    }
    auto levels = options.nested.find(name);
    if (levels == options.nested.end()) return message.dump();
    auto& d = message["d"];
    if (name == "Hello")
        d["nested"] = "@nested@";
    else
        d["responseData"]["nested"] = "@nested@";
    return with_nested(message, levels->second);
}

void serve(tcp::socket socket, const Options& options, ObsModel& obs) {
    try {
        if (options.handshake_unanswered) {
            // Reads whatever comes until the peer goes, answering nothing.
            std::string head;
            const auto end = net::read_until(socket, net::dynamic_buffer(head), "\r\n");
            log_frame(options, head.substr(0, end - 2));
            char bytes[512];
            for (;;) socket.read_some(net::buffer(bytes));
        }
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(beast::http::field::sec_websocket_protocol, "obswebsocket.json");
        }));
        ws.accept();
        ws.text(true);

        const std::string salt = "ZmFrZS1zYWx0LWZvci10ZXN0cw==";
        const std::string challenge = "ZmFrZS1jaGFsbGVuZ2U=";
        json hello = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
        if (!options.password.empty()) hello["authentication"] = {{"challenge", challenge}, {"salt", salt}};
        ws.write(net::buffer(message_text(options, "Hello", json{{"op", 0}, {"d", hello}})));

        beast::flat_buffer buffer;
        bool identified = false;
        for (;;) {
            ws.read(buffer);
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            log_frame(options, text);
            json message = json::parse(text, nullptr, false);
            if (!message.is_object() || !message.contains("op") || !message["op"].is_number_integer()) {
                close_with(ws, 4002, "Message is not valid JSON.");
                return;
            }
            const int op = message["op"];
            json d = message.value("d", json::object());
            if (!identified) {
                if (op != 1) {
                    close_with(ws, 4007, "Not identified.");
                    return;
                }
                if (!options.password.empty()) {
                    std::string expected = base64_sha256(base64_sha256(options.password + salt) + challenge);
                    if (!d.contains("authentication") || d["authentication"] != expected) {
                        close_with(ws, 4009, "Authentication failed.");
                        return;
                    }
                }
                identified = true;
                ws.write(net::buffer(json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump()));
                continue;
            }
            if (op != 6) continue;
            const std::string type = d.value("requestType", "");
            const json id = d.value("requestId", json(""));
            if (options.drop.contains(type)) {
                beast::get_lowest_layer(ws).close();
                return;
            }
            // Sent to this thread, which stops then before it goes on.
            if (options.stop_at.contains(type)) ::raise(SIGSTOP);
            if (options.freeze_at.contains(type)) obs.frozen.store(true);
            if (options.silent.contains(type) || obs.frozen.load()) continue;
            if (auto delay = options.delay_ms.find(type); delay != options.delay_ms.end())
                std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
            auto [request_status, response_data] = answer(options, obs, type, d.value("requestData", json(nullptr)));
            json reply = {{"requestType", type}, {"requestId", id}, {"requestStatus", request_status}};
            if (!response_data.is_null()) reply["responseData"] = response_data;
            ws.write(net::buffer(message_text(options, type, json{{"op", 7}, {"d", reply}})));
        }
    } catch (const std::exception&) {
        // The peer went away; nothing to do.
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    const bool as_obs = std::find(args.begin(), args.end(), "--portable") != args.end();
    if (as_obs) read_portable_config(options);
    if (const char* extra = std::getenv("FAKE_OBS_FLAGS")) {
        std::istringstream words(extra);
        std::vector<std::string> more;
        for (std::string word; words >> word;) more.push_back(word);
        args.insert(args.end(), more.begin(), more.end());
    }
    parse_flags(args, options);
    if (as_obs && !options.profile.empty())
        options.service_file =
            std::filesystem::path("../../config/obs-studio/basic/profiles") / options.profile / "service.json";

    if (!options.argv_path.empty()) {
        std::ofstream out(options.argv_path);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        out << "cwd=" << std::filesystem::current_path().string() << '\n';
    }
    if (options.start_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.start_delay_ms));
    if (!options.server_enabled || options.port > 65535) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    ObsModel obs;
    obs.record_dir = options.record_dir;
    if (options.filename_format) obs.profile["Output/FilenameFormatting"] = *options.filename_format;
    net::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    boost::system::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec) {
        std::cerr << "fake-obs: cannot listen on port " << options.port << ": " << ec.message() << '\n';
        return 1;
    }
    acceptor.listen();
    std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(serve, std::move(socket), std::cref(options), std::ref(obs)).detach();
    }
}
