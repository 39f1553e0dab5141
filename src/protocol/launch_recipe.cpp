/*
 * Rejects a model whose repository id fails repo_id_problem, naming "hfRepo" as the key.
 */
#include "protocol/launch_recipe.hpp"

#include "protocol/repo_id.hpp"

namespace tamber_worker::json {

std::optional<std::string> Codec<protocol::ModelRef>::check(const T& model) {
    return protocol::repo_id_problem("hfRepo", model.hf_repo);
}

}  // namespace tamber_worker::json
