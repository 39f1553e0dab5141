// The checks of an import or clean-up request before anything touches the
// disk: the operation id, the path, the plan the controller sent back (counts
// agree with lists, sizes add up, ids are unique digests, units belong to the
// repositories that list them), the selection and the mode. Pure functions of
// the request; the first failure is the answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "protocol/model_import.hpp"
#include "router/module.hpp"

namespace tamber_worker::model_import {

[[nodiscard]] std::expected<void, router::CommandError> validate_expected_repositories(
    const protocol::ProbeModelFolderResponse& expected);
[[nodiscard]] std::expected<void, router::CommandError> validate_expected_units(
    const protocol::ProbeModelFolderResponse& expected, const std::vector<std::string>& selected,
    std::optional<protocol::ImportMode> mode);

[[nodiscard]] std::expected<void, router::CommandError> validate_import_request(
    const protocol::ImportModelFolderPayload& request);
[[nodiscard]] std::expected<void, router::CommandError> validate_delete_request(
    const protocol::DeleteModelFolderUnitsPayload& request);

}  // namespace tamber_worker::model_import
