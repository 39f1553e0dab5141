/*
 * Checks a request against itself: the plan it carries, the units it selects, and the mode, slug
 * or ownership it depends on. Both request validators first require the path to equal the plan's
 * canonical path, then run validate_expected_repositories and after it validate_expected_units.
 * The import adds the operation id at the start and the slug rules at the end, while the deletion
 * refuses referenced sources and passes no mode. Nothing is stored between calls; the lookup
 * tables built here hold views into the request and die with the call.
 */
#include "model_import/validation.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "model_import/plan.hpp"
#include "model_import/probe.hpp"
#include "cache/weights_manifest.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::model_import {

namespace {

using protocol::ImportMode;
using protocol::ProbeFolderKind;
using protocol::ProbeImportUnit;

using Checked = std::expected<void, router::CommandError>;

std::unexpected<router::CommandError> refuse(std::string text) {
    return std::unexpected(router::CommandError::bad_payload(std::move(text)));
}

// True for empty text as well, so the callers test the length themselves.
bool is_hex(std::string_view text, bool lower_only) {
    return std::ranges::all_of(text, [lower_only](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
    });
}

// A SHA-256 is 32 bytes, hence 64 hex digits; capitals are refused so that one digest has one
// spelling and ids can be compared as text.
bool is_lower_digest(std::string_view text) { return text.size() == 64 && is_hex(text, true); }

const protocol::ModeAvailability& mode_entry(const protocol::ProbeModes& modes, ImportMode mode) {
    switch (mode) {
    case ImportMode::Link: return modes.link;
    case ImportMode::Move: return modes.move;
    case ImportMode::Copy: return modes.copy;
    }
    // Reached only by a value outside the three enumerators.
    return modes.copy;
}

// (hf_repo, revision) of a hub unit; none for raw weights.
std::optional<std::pair<const std::string*, const std::string*>> hub_identity(const ProbeImportUnit& unit) {
    // The pair points into the unit's own strings, so it is valid only while the unit lives. The
    // caller compares both with the repository that lists the unit.
    if (const auto* repository = std::get_if<ProbeImportUnit::Repository>(&unit.variant)) {
        return std::pair{&repository->hf_repo, &repository->revision};
    }
    if (const auto* quant = std::get_if<ProbeImportUnit::GgufQuant>(&unit.variant)) {
        return std::pair{&quant->hf_repo, &quant->revision};
    }
    return std::nullopt;
}

Checked check_slug_rules(const protocol::ImportModelFolderPayload& request) {
    if (request.expected.kind == ProbeFolderKind::RawWeights) {
        if (!request.slug) return refuse("slug is required for raw weights");
        // The slug must be a fixed point of suggest_model_slug: if the rule would change it in any
        // way, the request is refused rather than silently renamed.
        if (request.slug->size() > 64 || suggest_model_slug(*request.slug) != *request.slug) {
            return refuse("slug must already be normalized by the private model rule");
        }
        if (request.expected_root_sha256 && !is_lower_digest(*request.expected_root_sha256)) {
            return refuse("expectedRootSha256 must be a lowercase sha256 digest");
        }
        return {};
    }
    // These two fields belong to raw weights; either one on a repository import is refused instead
    // of ignored.
    if (request.slug || request.expected_root_sha256) {
        return refuse("Hugging Face imports require their probed repository plan and no slug");
    }
    return {};
}

std::expected<void, router::CommandError> check_path(std::string_view path) { return validate_import_path(path); }

}  // namespace

Checked validate_expected_repositories(const protocol::ProbeModelFolderResponse& expected) {
    if (expected.kind == ProbeFolderKind::RawWeights) {
        // The count of units is tested before units[0] is read, so an empty list ends the chain
        // early. The single unit must account for the whole total.
        const bool ok = expected.repo_count == 1 && expected.repositories.empty() && expected.units.size() == 1 &&
                        std::holds_alternative<ProbeImportUnit::RawWeights>(expected.units[0].variant) &&
                        expected.units[0].size_bytes() == expected.total_bytes;
        if (!ok) return refuse("raw weights require one anonymous expected repository");
        return {};
    }
    constexpr std::string_view kInconsistent = "expected Hugging Face repository plan is inconsistent";
    if (expected.repositories.empty() || expected.repo_count != expected.repositories.size()) {
        return refuse(std::string(kInconsistent));
    }
    std::uint64_t sum = 0;
    for (const auto& repository : expected.repositories) {
        // Without the overflow test a wrapped sum could match a false total: two sizes of 2^63
        // would add up to 0.
        if (__builtin_add_overflow(sum, repository.size_bytes, &sum)) return refuse(std::string(kInconsistent));
    }
    if (sum != expected.total_bytes) return refuse(std::string(kInconsistent));
    for (const auto& repository : expected.repositories) {
        // 40 digits are the length of a SHA-1 commit id and 64 of a SHA-256 one. Unlike unit ids,
        // a revision may use capitals.
        const bool revision_ok = (repository.revision.size() == 40 || repository.revision.size() == 64) &&
                                 is_hex(repository.revision, false);
        // "." stands for the selected folder itself and is accepted before the relative path rule
        // is asked.
        const bool path_ok = repository.source_relative_path == "." ||
                             cache::check_relative_path(repository.source_relative_path, "repository source path");
        if (util::is_blank(repository.hf_repo) || !revision_ok || repository.size_bytes >= kSafeIntegerLimit ||
            repository.unit_ids.empty() || !path_ok) {
            return refuse(std::string(kInconsistent));
        }
    }
    return {};
}

// Without a mode, as for a deletion, the availability and whole-repository checks are skipped; the
// selection and ownership of units are still checked.
Checked validate_expected_units(const protocol::ProbeModelFolderResponse& expected,
                                const std::vector<std::string>& selected, std::optional<ImportMode> mode) {
    if (expected.units.empty() || expected.units.size() > kMaxImportUnits) {
        return refuse("expected import units must contain 1 to 2048 entries");
    }
    std::unordered_map<std::string_view, const ProbeImportUnit*> units;
    for (const auto& unit : expected.units) {
        // emplace reports false for an id already present, which is how duplicates are found. The
        // map's keys are views into expected.units.
        if (!is_lower_digest(unit.id()) || unit.size_bytes() >= kSafeIntegerLimit || !units.emplace(unit.id(), &unit).second) {
            return refuse("expected import unit ids must be unique lowercase sha256 digests");
        }
    }
    std::unordered_set<std::string_view> chosen;
    for (const std::string& id : selected) {
        // Refuses an id the plan does not hold and, through the failed insert, one selected twice.
        if (!units.contains(id) || !chosen.insert(id).second) {
            return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");
        }
    }
    // An empty selection passes the loop above without a single test, so it is caught here.
    if (chosen.empty()) return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");
    if (mode) {
        for (const auto& unit : expected.units) {
            // A mode that is unavailable for an unselected unit does not matter.
            if (!chosen.contains(unit.id())) continue;
            const auto& entry = mode_entry(unit.modes(), *mode);
            // A source another user can change is copied instead.
            if (!entry.available && !copied_instead(entry)) {
                return refuse(entry.reason.value_or(
                    fmt::format("selected import mode {} is unavailable", protocol::import_mode_name(*mode))));
            }
        }
        if (*mode == ImportMode::Move) {
            for (const auto& repository : expected.repositories) {
                // A repository moves as a whole or not at all: of three units, choosing none or
                // all three passes, choosing two is refused.
                const auto count = std::ranges::count_if(repository.unit_ids,
                                                         [&](const std::string& id) { return chosen.contains(id); });
                if (count != 0 && static_cast<std::size_t>(count) != repository.unit_ids.size()) {
                    return refuse(fmt::format("move requires every import unit of repository {}", repository.hf_repo));
                }
            }
        }
    }
    // Raw weights list no repositories, so there is nothing to match the units against.
    if (expected.kind == ProbeFolderKind::RawWeights) return {};
    constexpr std::string_view kMismatch = "expected import units do not match their repositories";
    std::set<std::string_view> listed;
    std::size_t listed_count = 0;
    for (const auto& repository : expected.repositories) {
        for (const std::string& id : repository.unit_ids) {
            listed.insert(id);
            ++listed_count;
        }
    }
    // The set gives the distinct ids and the counter all mentions. With two units, a list naming
    // the first one twice gives 1 and 2 and is refused. Both equal to the number of units, and
    // every id known, means each unit is listed exactly once.
    if (listed.size() != expected.units.size() || listed_count != expected.units.size() ||
        !std::ranges::all_of(listed, [&](std::string_view id) { return units.contains(id); })) {
        return refuse(std::string(kMismatch));
    }
    for (const auto& repository : expected.repositories) {
        for (const std::string& id : repository.unit_ids) {
            // `at` cannot throw here, since the check above found every listed id in the map. A
            // raw-weights unit has no identity and counts as a mismatch.
            const auto identity = hub_identity(*units.at(id));
            if (!identity || *identity->first != repository.hf_repo || *identity->second != repository.revision) {
                return refuse(std::string(kMismatch));
            }
        }
    }
    return {};
}

Checked validate_import_request(const protocol::ImportModelFolderPayload& request) {
    if (auto refusal = protocol::validate_operation_id(request.operation_id)) return refuse(refusal->text);
    if (auto path = check_path(request.path); !path) return path;
    if (request.path != request.expected.canonical_path) {
        return refuse("path must equal the canonical path returned by the preflight");
    }
    if (auto repositories = validate_expected_repositories(request.expected); !repositories) return repositories;
    // Runs after the repository check, whose totals and counts are already settled by then.
    if (auto units = validate_expected_units(request.expected, request.selected_unit_ids, request.mode); !units) {
        return units;
    }
    return check_slug_rules(request);
}

Checked validate_delete_request(const protocol::DeleteModelFolderUnitsPayload& request) {
    if (auto path = check_path(request.path); !path) return path;
    if (request.path != request.expected.canonical_path) {
        return refuse("path must equal the canonical path returned by the cleanup probe");
    }
    // Refused before the plan is examined, whatever units were selected.
    if (request.expected.source_ownership == protocol::SourceOwnership::Referenced) {
        return refuse("referenced cache sources are read-only");
    }
    if (auto repositories = validate_expected_repositories(request.expected); !repositories) return repositories;
    return validate_expected_units(request.expected, request.selected_unit_ids, std::nullopt);
}

}  // namespace tamber_worker::model_import
