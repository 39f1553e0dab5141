/*
 * Starts and stops a Docker Engine through a script that is handed the folder in state_, and loads
 * the engine with small images built on disk. The constructor and destructor bracket the engine's
 * life, and both go through run_script. An image passes from a folder to a tar file to a POST on
 * the engine's socket, so imports need an engine that did start, which an empty skip_reason()
 * tells.
 */
#include "support/private_dockerd.hpp"

#include <unistd.h>

#include <fstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "support/child_process.hpp"

namespace tamber_worker::testing {

namespace {

const std::string kScript = std::string(TMBR_SOURCE_DIR) + "/tests/support/run-dockerd";

std::map<std::string, std::string> child_env() {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

}  // namespace

PrivateDockerd::PrivateDockerd() {
    if (::geteuid() != 0) {
        skip_reason_ = "the Docker Engine needs root";
        return;
    }
    if (!run_script("start")) skip_reason_ = "dockerd could not start";
}

// The body runs before state_ is destroyed, so the script is still given a live folder.
PrivateDockerd::~PrivateDockerd() { (void)run_script("stop"); }

bool PrivateDockerd::run_script(const std::string& command) {
    const auto result =
        run_child({kScript, command, state_.path().string()}, {.env = child_env(), .timeout = std::chrono::seconds(40)});
    return result.exit_code == 0;
}

// The start is tried only after the stop has succeeded.
bool PrivateDockerd::restart() { return run_script("stop") && run_script("start"); }

bool PrivateDockerd::import_busybox_image(const std::string& reference, const std::map<std::string, std::string>& files,
                                          const std::string& change) {
    const auto colon = reference.rfind(':');
    const std::string repository = reference.substr(0, colon);
    // "tamber/app:v1" gives "tamber/app" and "v1"; without a colon the whole string is the
    // repository.
    const std::string tag = colon == std::string::npos ? "latest" : reference.substr(colon + 1);
    const std::filesystem::path rootfs = state_.path() / ("rootfs-" + repository + "-" + tag);
    std::filesystem::create_directories(rootfs / "bin");
    // Importing the same reference again finds this folder already filled, and without overwriting
    // the copy would throw.
    std::filesystem::copy_file("/bin/busybox", rootfs / "bin" / "busybox",
                               std::filesystem::copy_options::overwrite_existing);
    for (const auto& [path, content] : files) {
        const auto file = below(rootfs, path);
        if (!file) return false;
        std::filesystem::create_directories(file->parent_path());
        std::ofstream(*file) << content;
    }
    const std::string tar = rootfs.string() + ".tar";
    if (run_child({"tar", "-C", rootfs.string(), "-cf", tar, "."}, {.env = child_env()}).exit_code != 0) return false;
    std::string query = "fromSrc=-&repo=" + repository + "&tag=" + tag;
    // The setting holds spaces, quotes and brackets that would break the URL: "CMD a" is sent as
    // "CMD%20a".
    if (!change.empty()) query += "&changes=" + std::string(boost::urls::encode(change, boost::urls::unreserved_chars));
    // With -f an HTTP status of 400 or more becomes a nonzero exit code; --data-binary keeps the
    // tar's bytes unchanged.
    const auto imported = run_child({"curl", "-sf", "--unix-socket", socket().string(), "-X", "POST", "-H",
                                     "Content-Type: application/x-tar", "--data-binary", "@" + tar,
                                     "http://docker/images/create?" + query},
                                    {.env = child_env()});
    return imported.exit_code == 0;
}

}  // namespace tamber_worker::testing
