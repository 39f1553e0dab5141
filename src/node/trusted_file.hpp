// The reader of the files the worker trusts (core/trusted_file.hpp), with the
// folders on the way judged as node/path_trust judges the path to a folder
// the worker writes into.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>

#include "core/trusted_file.hpp"

namespace tamber_worker::node {

using core::as_io_error;
using core::kIdentityFileLimit;
using core::kIdFileLimit;
using core::kManifestFileLimit;
using core::kWorkerStateFileLimit;
using core::Links;
using core::TrustedFile;
using core::TrustedFileError;

// `core::read_trusted_file`: a link is followed only in a folder that
// `judge_path_entry` finds only root or the worker's user can change.
[[nodiscard]] std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes,
                                                                          Links links = Links::FollowTrusted,
                                                                          uid_t worker = ::geteuid());

}  // namespace tamber_worker::node
