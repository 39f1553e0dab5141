/*
 * Starts a containerd instance through a script and fills it with content made on the spot. Images
 * are assembled by hand as an OCI layout, packed into a tar and imported with ctr, while ingest()
 * puts in a single blob without an image. Both draw on the counter images_ for names that do not
 * clash within the instance. Commands report failure through their exit codes, which become false
 * or an empty result.
 */
#include "support/private_containerd.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

#include "support/child_process.hpp"
#include "util/hashing.hpp"
#include "util/json.hpp"

namespace tamber_worker::testing {

namespace {

const std::string kContainerdScript = std::string(TMBR_SOURCE_DIR) + "/tests/support/run-containerd";

std::map<std::string, std::string> containerd_child_env() {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// The generator's sequence is fixed by the C++ standard, so the same seed and size give the same
// bytes on every run.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

json::Value descriptor(std::string_view media_type, std::string_view digest, std::size_t size) {
    json::Value value = json::Value::object();
    value["mediaType"] = media_type;
    value["digest"] = digest;
    value["size"] = size;
    return value;
}

}  // namespace

std::string oci_digest(std::string_view bytes) { return "sha256:" + util::to_hex(util::sha256(bytes)); }

// A failure here does not throw; it leaves its reason in skip_reason_.
PrivateContainerd::PrivateContainerd() {
    if (::geteuid() != 0) {
        skip_reason_ = "containerd needs root";
        return;
    }
    if (!run_script("start")) skip_reason_ = "containerd could not start";
}

// Runs the stop command even when the start was skipped or failed, and ignores its result.
PrivateContainerd::~PrivateContainerd() { (void)run_script("stop"); }

// The state directory is passed to start and stop alike, which ties both commands to this
// instance.
bool PrivateContainerd::run_script(const std::string& command) {
    const auto result = run_child({kContainerdScript, command, state_.path().string()},
                                  {.env = containerd_child_env(), .timeout = std::chrono::seconds(40)});
    return result.exit_code == 0;
}

bool PrivateContainerd::ctr(const std::vector<std::string>& arguments, const std::string& stdin_text) {
    std::vector<std::string> argv = {"ctr", "--address", socket().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildOptions options{.env = containerd_child_env(), .timeout = std::chrono::seconds(120)};
    if (!stdin_text.empty()) options.stdin_text = stdin_text;
    const auto result = run_child(argv, options);
    return result.exit_code == 0;
}

// Builds from the inside out, because each part names the one before by digest: layer, config,
// manifest, then index. A failed command returns an empty TestOciImage, and the work files stay
// under the state directory.
TestOciImage PrivateContainerd::import_image(const std::string& name, std::size_t layer_bytes,
                                             const std::string& name_space) {
    // The number also seeds the payload, so two images of one instance get different layers even
    // at equal size.
    const unsigned number = ++images_;
    const std::filesystem::path work = state_.path() / ("image-" + std::to_string(number));
    const std::filesystem::path rootfs = work / "rootfs";
    const std::filesystem::path layout = work / "layout";
    std::filesystem::create_directories(rootfs);
    std::filesystem::create_directories(layout / "blobs" / "sha256");
    write_whole(rootfs / "payload.bin", random_bytes(layer_bytes, number));
    // Fixed names, owners and times keep the layer the same from run to run.
    const auto tar = run_child({"tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "-C", rootfs.string(),
                                "-cf", (work / "layer.tar").string(), "."},
                               {.env = containerd_child_env()});
    if (tar.exit_code != 0) return {};
    // The config lists the digest of the uncompressed tar, while the manifest lists that of the
    // compressed one. It has to be taken now, since gzip replaces layer.tar with layer.tar.gz.
    const std::string diff_id = oci_digest(read_whole(work / "layer.tar"));
    // The -n option leaves the file name and time out of the gzip header, which would otherwise
    // change the layer's digest from run to run.
    if (run_child({"gzip", "-n", "-1", (work / "layer.tar").string()}, {.env = containerd_child_env()}).exit_code != 0) {
        return {};
    }

    TestOciImage image;
    image.name = name;
    image.layer = read_whole(work / "layer.tar.gz");
    image.layer_digest = oci_digest(image.layer);

    json::Value config = json::Value::object();
    config["architecture"] = "amd64";
    config["os"] = "linux";
    config["config"] = json::Value::object();
    config["rootfs"] = {{"type", "layers"}, {"diff_ids", json::Value::array({diff_id})}};
    // Dumped once and kept: the digest, the size and the blob must all come from the same bytes.
    const std::string config_text = json::dump(config);
    image.config_digest = oci_digest(config_text);

    json::Value manifest = json::Value::object();
    manifest["schemaVersion"] = 2;
    manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
    manifest["config"] = descriptor("application/vnd.oci.image.config.v1+json", image.config_digest, config_text.size());
    manifest["layers"] = json::Value::array(
        {descriptor("application/vnd.oci.image.layer.v1.tar+gzip", image.layer_digest, image.layer.size())});
    image.manifest = json::dump(manifest);
    image.manifest_digest = oci_digest(image.manifest);

    // A blob's file name is the bare hex digest, so the 7 characters of "sha256:" are cut off.
    auto blob = [&](const std::string& digest) { return layout / "blobs" / "sha256" / digest.substr(7); };
    write_whole(blob(image.config_digest), config_text);
    write_whole(blob(image.layer_digest), image.layer);
    write_whole(blob(image.manifest_digest), image.manifest);
    write_whole(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    json::Value entry = descriptor("application/vnd.oci.image.manifest.v1+json", image.manifest_digest,
                                   image.manifest.size());
    // The import takes the image's name from this annotation.
    entry["annotations"] = {{"io.containerd.image.name", name}};
    json::Value index = json::Value::object();
    index["schemaVersion"] = 2;
    index["manifests"] = json::Value::array({entry});
    write_whole(layout / "index.json", json::dump(index));

    const std::string archive = (work / "image.tar").string();
    if (run_child({"tar", "-C", layout.string(), "-cf", archive, "."}, {.env = containerd_child_env()}).exit_code != 0) {
        return {};
    }
    // Without unpacking, the layer stays in the content store as the compressed blob and no
    // snapshot is made. The config always says amd64, so --all-platforms lets the import work on a
    // host of another architecture too.
    if (!ctr({"-n", name_space, "images", "import", "--no-unpack", "--all-platforms", archive})) return {};
    return image;
}

// Returns the digest of the stored bytes, or an empty string when one of the ctr commands fails.
std::string PrivateContainerd::ingest(const std::string& bytes, const std::string& name_space) {
    const std::string digest = oci_digest(bytes);
    const std::string ref = "ingest-" + std::to_string(++images_);
    // Content that no image refers to is garbage to containerd: a collection
    // still pending from an earlier deletion (the image import removes its
    // index) would take it away under the test. Collect now, while nothing
    // of ours is at stake, then ingest and mark the content as a root.
    const std::string lease = "collect-" + std::to_string(images_);
    // Deleting a lease with --sync returns only after a garbage collection has run, so a
    // short-lived lease serves to force one.
    if (!ctr({"-n", name_space, "leases", "create", "--id", lease}) ||
        !ctr({"-n", name_space, "leases", "delete", "--sync", lease})) {
        return {};
    }
    // ctr checks the bytes from stdin against the size and digest given here. The label comes
    // second because it addresses the content by digest, which must exist by then.
    if (!ctr({"-n", name_space, "content", "ingest", "--expected-size", std::to_string(bytes.size()),
              "--expected-digest", digest, ref},
             bytes) ||
        !ctr({"-n", name_space, "content", "label", digest, "containerd.io/gc.root=test"})) {
        return {};
    }
    return digest;
}

}  // namespace tamber_worker::testing
