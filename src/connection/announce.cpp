/*
 * Builds the two messages that introduce the worker to the controller and queues them.
 * announce_worker collects the sources and runs build_announcement on the blocking pool, where the
 * GPU backend is summarised, a RegisterPayload is filled and the GPU list is written. The Codec
 * specialisations set the JSON keys of the payload structs. A handover record or signing request
 * that cannot be had is left out, and the announcement goes on. A failed machine id or build
 * information ends it before anything is queued.
 */
#include "connection/announce.hpp"

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "core/build_info.hpp"
#include "enrollment/controller_url.hpp"
#include "node/engine_runtime.hpp"
#include "router/events.hpp"
#include "gateway/ports.hpp"
#include "gpu/backend.hpp"
#include "node/handover_record.hpp"
#include "node/identity.hpp"
#include "node/trusted_file.hpp"
#include "util/log.hpp"
#include "router/module.hpp"
#include "tls/key_pair.hpp"
#include "util/blocking.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::connection {

namespace {

static const log::Target announce_logger{"tamber_worker::connection"};

// ---------------------------------------------------------------------------
// The register payload, as the controller reads it

struct ServerInfo {
    std::string hostname;
    std::string os;
    std::string arch;
    std::string cpu_model;
    std::uint32_t cpu_cores_physical = 0;
    std::uint32_t cpu_cores_logical = 0;
    double ram_total_gb = 0;
    double ram_used_gb = 0;
    double ram_free_gb = 0;
    std::optional<std::string> gpu_vendor;
    std::optional<std::string> gpu_driver;
};

struct Capabilities {
    bool docker = false;
    // Stays empty when the selected runtime cannot be used on this host; register_payload decides
    // that.
    std::optional<std::string> engine_runtime;
    std::optional<std::string> fat_image_digest;
    std::optional<std::string> engine_image_digest;
    std::uint32_t gpu_count = 0;
    // Only ever true: the controller reads a missing key as "no gateway".
    std::optional<bool> data_gateway;
    // Set together with `data_gateway`, and only when there is a signing request to send.
    std::optional<std::uint16_t> data_gateway_port;
    std::uint16_t model_transfer_port = 0;
    // Only ever true, like `data_gateway`.
    std::optional<bool> containerd_image_store;
};

struct RegisterPayload {
    std::string node_id;
    std::string installation_id;
    std::string hostname;
    std::string display_name;
    std::string version;
    // Held as ready JSON, because BuildInfo writes itself with to_value and needs no codec here.
    json::Value build_info;
    Capabilities capabilities;
    ServerInfo server_info;
    std::map<std::string, std::string> labels;
    std::optional<std::string> controller_host;
    std::optional<std::uint16_t> controller_port;
    std::optional<std::string> data_host;
    std::optional<std::string> data_gateway_csr;
    std::optional<std::string> handover_generation;
    std::optional<std::uint16_t> handover_previous_gateway_port;
    // Shared by both handover roles: a replacement and an old process that resumed each fill it
    // from the record's creation time.
    std::optional<std::int64_t> handover_started_at_ms;
    std::optional<std::string> handover_abort_generation;
    std::optional<std::uint16_t> handover_replacement_gateway_port;
};

}  // namespace

}  // namespace tamber_worker::connection

namespace tamber_worker::json {

// The specialisations belong in the json namespace and must be declared before json::write is used
// on these types, which is why the connection namespace is closed above and opened again below.
// The nested structs come before RegisterPayload, whose codec needs theirs.
template <>
struct Codec<connection::ServerInfo> : RecordCodec<connection::ServerInfo> {
    using T = connection::ServerInfo;
    static constexpr std::string_view name = "struct ServerInfo";
    // These keys are snake_case, unlike the camelCase keys of the two codecs below. They are the
    // names in the message, so renaming one changes what the controller receives.
    static constexpr auto fields = std::tuple{
        required("hostname", &T::hostname),
        required("os", &T::os),
        required("arch", &T::arch),
        required("cpu_model", &T::cpu_model),
        required("cpu_cores_physical", &T::cpu_cores_physical),
        required("cpu_cores_logical", &T::cpu_cores_logical),
        required("ram_total_gb", &T::ram_total_gb),
        required("ram_used_gb", &T::ram_used_gb),
        required("ram_free_gb", &T::ram_free_gb),
        optional("gpu_vendor", &T::gpu_vendor).omitted_when_none(),
        optional("gpu_driver", &T::gpu_driver).omitted_when_none(),
    };
};

template <>
struct Codec<connection::Capabilities> : RecordCodec<connection::Capabilities> {
    using T = connection::Capabilities;
    static constexpr std::string_view name = "struct Capabilities";
    // The string is the JSON key and the member pointer says where the value lives, so a member
    // can be renamed without changing the message. An empty optional leaves its key out
    // altogether.
    static constexpr auto fields = std::tuple{
        required("docker", &T::docker),
        optional("engineRuntime", &T::engine_runtime).omitted_when_none(),
        optional("fatImageDigest", &T::fat_image_digest).omitted_when_none(),
        optional("engineImageDigest", &T::engine_image_digest).omitted_when_none(),
        required("gpuCount", &T::gpu_count),
        optional("dataGateway", &T::data_gateway).omitted_when_none(),
        optional("dataGatewayPort", &T::data_gateway_port).omitted_when_none(),
        required("modelTransferPort", &T::model_transfer_port),
        optional("containerdImageStore", &T::containerd_image_store).omitted_when_none(),
    };
};

template <>
struct Codec<connection::RegisterPayload> : RecordCodec<connection::RegisterPayload> {
    using T = connection::RegisterPayload;
    static constexpr std::string_view name = "struct RegisterPayload";
    // A new payload member is sent only once it is listed here as well as in the struct.
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        required("installationId", &T::installation_id),
        required("hostname", &T::hostname),
        required("displayName", &T::display_name),
        required("version", &T::version),
        required("buildInfo", &T::build_info),
        required("capabilities", &T::capabilities),
        required("serverInfo", &T::server_info),
        required("labels", &T::labels),
        optional("controllerHost", &T::controller_host).omitted_when_none(),
        optional("controllerPort", &T::controller_port).omitted_when_none(),
        optional("dataHost", &T::data_host).omitted_when_none(),
        optional("dataGatewayCsr", &T::data_gateway_csr).omitted_when_none(),
        optional("handoverGeneration", &T::handover_generation).omitted_when_none(),
        optional("handoverPreviousGatewayPort", &T::handover_previous_gateway_port).omitted_when_none(),
        optional("handoverStartedAtMs", &T::handover_started_at_ms).omitted_when_none(),
        optional("handoverAbortGeneration", &T::handover_abort_generation).omitted_when_none(),
        optional("handoverReplacementGatewayPort", &T::handover_replacement_gateway_port).omitted_when_none(),
    };
};

}  // namespace tamber_worker::json

namespace tamber_worker::connection {

namespace {

// Takes the facts by value so that their strings can be moved out instead of copied.
ServerInfo server_info_of(node::HostFacts facts) {
    return ServerInfo{
        .hostname = std::move(facts.hostname),
        .os = std::move(facts.os),
        .arch = std::move(facts.arch),
        .cpu_model = std::move(facts.cpu_model),
        .cpu_cores_physical = facts.cpu_cores_physical,
        .cpu_cores_logical = facts.cpu_cores_logical,
        .ram_total_gb = facts.ram_total_gb,
        .ram_used_gb = facts.ram_used_gb,
        .ram_free_gb = facts.ram_free_gb,
        .gpu_vendor = std::move(facts.gpu_vendor),
        .gpu_driver = std::move(facts.gpu_driver),
    };
}

// ---------------------------------------------------------------------------
// GPUs

struct GpuSummary {
    // Filled once per announcement. The count goes into the capabilities, while vendor and driver
    // are handed to the host facts.
    std::uint32_t count = 0;
    std::optional<std::string> vendor;
    std::optional<std::string> driver;
};

// The vendor is named only for a host that has GPUs.
GpuSummary summarise_gpus(const gpu::GpuBackend* backend) {
    if (backend == nullptr) return {};
    GpuSummary summary;
    // A count that cannot be obtained becomes 0, so the host is announced as one without GPUs and
    // the vendor stays empty too.
    summary.count = backend->device_count().value_or(0);
    if (summary.count > 0) summary.vendor = backend->name();
    // Not tied to the count: a driver version that the backend reports is passed on even when the
    // count is 0.
    summary.driver = backend->driver_version();
    return summary;
}

// One entry per GPU in the backend's order; none when the inventory fails.
json::Value gpu_entries(const gpu::GpuBackend* backend) {
    // An empty array, not null, so "gpus" is an array in every case. A host without a backend and
    // one whose inventory failed look the same here.
    if (backend == nullptr) return json::Value::array();
    gpu::GpuResult<std::vector<gpu::GpuInfo>> inventory = backend->inventory();
    if (!inventory) return json::Value::array();
    return json::write(*inventory);
}

// ---------------------------------------------------------------------------
// Self-update handover

struct HandoverFields {
    // At most one of the two functions below fills these fields: add_resumed_old_fields returns
    // when the handover environment is present, add_replacement_fields when it is absent. That is
    // why they can share `started_at_ms`.
    std::optional<std::uint16_t> previous_gateway_port;
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::string> abort_generation;
    std::optional<std::uint16_t> replacement_gateway_port;
};

// A record that is missing or cannot be read or parsed adds nothing (and is
// not worth a log line): the session then announces itself as an ordinary one.
std::optional<node::HandoverRecord> handover_record_in(const std::filesystem::path& runtime_directory) {
    std::expected<node::HandoverRecord, node::HandoverError> record = node::read_handover_record(runtime_directory / node::kHandoverRecordFile);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// An old process that took its work back after an aborted handover tells the
// controller which handover it resumed from.
void add_resumed_old_fields(HandoverFields& fields, const std::filesystem::path& runtime_directory) {
    // A process with the handover environment is the replacement, not the old side, so the
    // record's old-process fields do not describe it.
    if (node::HandoverEnv::from_env()) return;
    const std::optional<node::HandoverRecord> record = handover_record_in(runtime_directory);
    // The record can outlive the process that it names, so it must carry this process's own pid.
    if (!record || record->old_pid != static_cast<std::uint32_t>(::getpid())) return;
    // A pid alone is not enough, because the system reuses them. If the record names pid 4100 and
    // a later worker is given 4100 again, its start ticks differ and it adds nothing.
    if (!node::process_identity_matches(record->old_pid, record->old_start_ticks)) return;
    // In the other states this process has not taken its work back, so there is no abort to
    // report.
    if (record->state != node::HandoverState::OldResumed) return;
    fields.abort_generation = record->generation;
    // `gateway_port` is reported as the replacement's port, while `old_gateway_port` is the one
    // that a replacement reports in add_replacement_fields. Swapping them would point the
    // controller at the wrong process.
    fields.replacement_gateway_port = record->gateway_port;
    fields.started_at_ms = record->created_at_ms;
}

// A replacement names the gateway port of the process it takes over from,
// read once so that both values come from the same record.
void add_replacement_fields(HandoverFields& fields, const std::filesystem::path& runtime_directory) {
    const std::optional<node::HandoverEnv> environment = node::HandoverEnv::from_env();
    if (!environment) return;
    const std::optional<node::HandoverRecord> record = handover_record_in(runtime_directory);
    // Generation and token must both match, so a record left by another handover does not lend its
    // port or start time to this one.
    if (!record || record->generation != environment->generation || record->token != environment->token) return;
    fields.previous_gateway_port = record->old_gateway_port;
    fields.started_at_ms = record->created_at_ms;
}

// ---------------------------------------------------------------------------
// Data gateway key

void log_csr_failure(std::string_view message, const core::WorkerError& error) {
    announce_logger.error(message, {{"error", error.display()}});
}

// The key file's text, nothing when it is missing or blank, or the reason it
// cannot be used as it is.
std::expected<std::optional<std::string>, core::WorkerError> read_gateway_key(const std::filesystem::path& path) {
    // The three results lead to different actions in prepare_data_gateway_csr: text is used, an
    // empty optional makes it create a key, and an error makes it give up and leave the file
    // alone.
    auto read = node::read_trusted_file(path, node::kIdentityFileLimit);
    if (!read) {
        // Below a file there is no key either: making one says why it cannot be kept.
        if (read.error().not_found() || read.error().error == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(core::WorkerError::io(read.error().text()));
    }
    // Checked before the blank test, so a file with broken text is an error and not a missing key,
    // and is therefore not overwritten.
    if (!util::is_valid_utf8(read->bytes)) {
        return std::unexpected(core::WorkerError::io(fmt::format("{}: stream did not contain valid UTF-8", path.string())));
    }
    // A file that holds only a line break trims to nothing and counts as missing. Trimming serves
    // this test alone; the text is returned with its whitespace.
    if (core::trim_whitespace(read->bytes).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(read->bytes));
}

// A new key, written whole into the identity directory; its PEM text.
std::optional<std::string> create_gateway_key(const std::filesystem::path& directory,
                                              const std::filesystem::path& path) {
    // Generated in memory first, so a failure here leaves the identity directory untouched.
    std::expected<std::string, std::string> pem = tls::generate_rsa_key_pem();
    if (!pem) {
        log_csr_failure("data-gateway keygen failed",
                        core::WorkerError::certificate_generation(fmt::format("data-gateway keypair: {}", pem.error())));
        return std::nullopt;
    }
    // Never made on the file system beneath a disk that is not mounted.
    if (const auto unmounted = node::on_unmounted_disk(directory)) {
        log_csr_failure("data-gateway key persist failed",
                        core::WorkerError::config(fmt::format("the identity folder {}; mount the disk there",
                                                              *unmounted)));
        return std::nullopt;
    }
    // This overload reports a failure through `error` instead of throwing. A directory that
    // already exists is no error, so later calls pass straight through.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        log_csr_failure("data-gateway key persist failed",
                        core::WorkerError::io(fmt::format("{}: {}", directory.string(), error.message())));
        return std::nullopt;
    }
    // The PEM text is returned only after it has been written. Otherwise the controller could
    // issue a certificate for a key that is gone after a restart.
    if (std::expected<void, core::WorkerError> written = node::write_private_file(path, *pem); !written) {
        log_csr_failure("data-gateway key persist failed", written.error());
        return std::nullopt;
    }
    return std::move(*pem);
}

// ---------------------------------------------------------------------------
// The register payload

std::expected<RegisterPayload, core::WorkerError> register_payload(const AnnounceSources& sources, const GpuSummary& gpus) {
    RegisterPayload payload;
    payload.node_id = sources.node_id;
    // Collected early because the hostname found here is also the payload's hostname and the
    // fallback for the display name.
    payload.server_info = server_info_of(node::collect_host_facts(gpus.vendor, gpus.driver, sources.host_facts));
    payload.hostname = payload.server_info.hostname;

    // An address that yields no host and port leaves both fields empty and does not stop the
    // registration.
    if (auto host_port = enrollment::controller_host_port(sources.controller_url)) {
        payload.controller_host = std::move(host_port->host);
        payload.controller_port = host_port->port;
    }

    // This may create the key file. The file stays even if a later step fails and no payload
    // results, and the next call then reuses it.
    payload.data_gateway_csr = prepare_data_gateway_csr();
    HandoverFields handover;
    add_resumed_old_fields(handover, sources.runtime_dir);

    std::expected<std::string, core::WorkerError> machine_id = node::read_machine_id();
    // One of the two failures that end the whole registration, as the installation id is a
    // required field. The build information below is the other.
    if (!machine_id) return std::unexpected(std::move(machine_id.error()));
    payload.installation_id = std::move(*machine_id);

    const std::optional<std::string>& display_name = sources.config.display_name;
    // An empty name counts as unset: with display_name "" and hostname "node-7", the worker is
    // shown as "node-7".
    payload.display_name = display_name && !display_name->empty() ? *display_name : payload.hostname;

    std::expected<core::BuildInfo, std::error_code> build = core::BuildInfo::current();
    if (!build) return std::unexpected(core::WorkerError::io(build.error()));
    payload.version = build->build_id;
    payload.build_info = build->to_value();

    Capabilities& capabilities = payload.capabilities;
    capabilities.docker = sources.probes.docker_reachable;
    const std::string_view runtime = node::engine_runtime_name();
    // A runtime is announced only when it can be used: "process" needs its command variable to be
    // set and not blank, "docker" needs an engine that answered the probe. With "docker" selected
    // and no answer, `docker` is false and the runtime key is missing.
    if (runtime == "process" && node::env_nonblank("TMBR_PROCESS_ENGINE_COMMAND")) {
        capabilities.engine_runtime = "process";
    } else if (runtime == "docker" && capabilities.docker) {
        capabilities.engine_runtime = "docker";
    }
    capabilities.fat_image_digest = node::announced_image_digest("TMBR_FAT_IMAGE_DIGEST");
    capabilities.engine_image_digest = node::announced_image_digest("TMBR_ENGINE_IMAGE_DIGEST");
    capabilities.gpu_count = gpus.count;
    // The signing request stands for a usable gateway. When the gateway is switched off or its key
    // cannot be used, both gateway keys are left out, and the rest of the registration still goes
    // ahead.
    if (payload.data_gateway_csr) {
        capabilities.data_gateway = true;
        // A bound port of 0 means that no port is known to be bound, so the port from
        // data_gateway_port is announced instead. If 41000 is bound, 41000 is sent, whatever the
        // other call would say.
        const std::uint16_t bound = gateway::gateway_bound_port();
        capabilities.data_gateway_port = bound != 0 ? bound : gateway::data_gateway_port();
    }
    capabilities.model_transfer_port = gateway::model_transfer_port();
    // Assigned only when true. Storing false would put the key into the message, as only an empty
    // optional is omitted.
    if (sources.probes.lan_registry_ready) capabilities.containerd_image_store = true;

    payload.labels = sources.config.labels;
    payload.data_host = node::announced_data_host();

    payload.handover_generation = node::replacement_handover_generation();
    // Uses the same HandoverFields as the call for the old side above. The copies into the payload
    // must come after both calls.
    add_replacement_fields(handover, sources.runtime_dir);
    payload.handover_previous_gateway_port = handover.previous_gateway_port;
    payload.handover_started_at_ms = handover.started_at_ms;
    payload.handover_abort_generation = std::move(handover.abort_generation);
    payload.handover_replacement_gateway_port = handover.replacement_gateway_port;
    return payload;
}

}  // namespace

std::optional<std::string> prepare_data_gateway_csr() {
    // Returns before the identity directory is touched, so a disabled gateway neither reads nor
    // creates a key.
    if (!gateway::data_gateway_enabled()) return std::nullopt;
    const std::filesystem::path directory = node::identity_dir();
    const std::filesystem::path path = directory / kDataGatewayKeyFile;

    std::expected<std::optional<std::string>, core::WorkerError> existing = read_gateway_key(path);
    if (!existing) {
        // Replacing a key that is there but unreadable right now would orphan
        // the certificate the controller issued for it.
        log_csr_failure("data-gateway CSR build failed", existing.error());
        return std::nullopt;
    }
    std::optional<std::string> key_pem = std::move(*existing);
    // Empty here means missing or blank, as errors have already returned above. Only this case may
    // write a new key.
    if (!key_pem) {
        key_pem = create_gateway_key(directory, path);
        if (!key_pem) return std::nullopt;
    }
    // Stored and new keys take the same path. A stored key that gives no request is logged and
    // left in place, so every later call fails in the same way until the file changes.
    std::expected<std::string, core::WorkerError> request = tls::csr_for_key_pem(*key_pem);
    if (!request) {
        log_csr_failure("data-gateway CSR build failed", request.error());
        return std::nullopt;
    }
    return std::move(*request);
}

std::expected<Announcement, core::WorkerError> build_announcement(const AnnounceSources& sources) {
    // Counted once for the registration, while gpu_entries asks the backend again for the list. If
    // that second query fails, a host with 4 GPUs announces a gpuCount of 4 beside an empty "gpus"
    // array.
    const GpuSummary gpus = summarise_gpus(sources.gpu);
    std::expected<RegisterPayload, core::WorkerError> payload = register_payload(sources, gpus);
    // Checked before the inventory is built, so a failed registration costs no further GPU query
    // and neither payload leaves this function.
    if (!payload) return std::unexpected(std::move(payload.error()));

    json::Value inventory = json::Value::object();
    inventory["nodeId"] = sources.node_id;
    inventory["gpus"] = gpu_entries(sources.gpu);
    return Announcement{json::write(*payload), std::move(inventory)};
}

// `inputs` and `probes` are references held across a suspension, so the caller must keep both
// alive until this coroutine has finished.
boost::asio::awaitable<std::expected<void, core::WorkerError>> announce_worker(const SessionStartupInputs& inputs,
                                                                         const AnnounceProbes& probes) {
    const router::ModuleContext& context = inputs.context;
    // `config` is a reference and `gpu` a plain pointer, so these sources own neither; both still
    // belong to `inputs`.
    AnnounceSources sources{
        .node_id = inputs.identity.meta.worker_id,
        .controller_url = std::string(inputs.controller_url),
        .config = inputs.config,
        .gpu = inputs.gpu.get(),
        .probes = probes,
        .runtime_dir = context.runtime_dir,
        .host_facts = {},
    };
    // Captures `sources` by reference, which works because it lives in this coroutine's frame and
    // the frame waits for the job's result.
    auto build = [&sources] { return build_announcement(sources); };
    std::expected<Announcement, core::WorkerError> announcement =
        co_await util::run_blocking(context.blocking.get(), std::move(build));
    if (!announcement) co_return std::unexpected(std::move(announcement.error()));
    // Both payloads exist by now, so an error cannot leave a registration queued without its
    // inventory. The registration goes first because the inventory refers to the same node id.
    router::send_event(context.outbound, std::string(kRegisterType), std::move(announcement->register_payload));
    router::send_event(context.outbound, std::string(kGpuInventoryType), std::move(announcement->gpu_inventory_payload));
    co_return std::expected<void, core::WorkerError>{};
}

}  // namespace tamber_worker::connection
