// What self-update uses of the release service and of the signature check.
#pragma once

#include "transfer/release_service.hpp"
#include "util/minisign.hpp"

namespace tamber_worker::selfupdate {

using transfer::download_to_file;
using transfer::embedded_update_public_key;
using transfer::kCorpusDownloadCap;
using transfer::kExecutableDownloadCap;
using transfer::kSignatureDownloadCap;
using transfer::release_endpoint;
using util::verify_minisign_file;

}  // namespace tamber_worker::selfupdate
