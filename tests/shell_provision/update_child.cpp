// Runs the update check as the program does and prints what happens:
//   update_child <manifest address> <public key file>
// Statuses go to standard output as "status: <phase>|<message>|<percent or null>".
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/executable_path.h"
#include "platform/self_restart.h"
#include "shell/update_check.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream key_file(argv[2]);
    reelvane::UpdaterConfig config;
    config.endpoint = argv[1];
    config.public_key.assign(std::istreambuf_iterator<char>(key_file), std::istreambuf_iterator<char>());
    config.current_version = "0.1.20";
    config.target = reelvane::update_target();
    config.install_dir = *reelvane::executable_dir();
    config.temp_dir = config.install_dir;
    config.program = *reelvane::executable_path();
    config.arguments = reelvane::platform::own_arguments();
    config.manifest_timeout = std::chrono::seconds(5);
    config.download_timeout = std::chrono::seconds(5);
    auto result = reelvane::check_for_updates(
        config, [](std::string_view phase, std::string_view message, std::optional<std::uint32_t> percent) {
            std::printf("status: %.*s|%.*s|%s\n", static_cast<int>(phase.size()), phase.data(),
                        static_cast<int>(message.size()), message.data(),
                        percent ? std::to_string(*percent).c_str() : "null");
        });
    std::printf("returned: %s\n", result ? "ok" : result.error().c_str());
    return 0;
}
