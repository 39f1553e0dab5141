/*
 * Builds the import's errors from wrapped ones and turns them into the command error sent to the
 * controller. A wrapped error is not kept: its text and failure category are copied when the
 * ModelImportError is made. For the other kinds to_command_error() derives the category from the
 * kind alone. The text stays as built unless show_folder_as() rewrites it, which has to happen
 * before the conversion.
 */
#include "model_import/import_error.hpp"

namespace tamber_worker::model_import {

namespace {

// The class a wrapped weights error passes on to the command error.
std::optional<router::FailureCategory> weights_category(const cache::WeightsError& error) {
    using K = cache::WeightsError::Kind;
    switch (error.kind) {
    case K::Io: return 10;
    case K::TaskPanicked: return 0;
    case K::Mismatch: return 8;
    case K::MarkerPath: return 10;
    // The remaining kinds carry no category and reach the controller as a plain message.
    default: return std::nullopt;
    }
}

}  // namespace

ModelImportError ModelImportError::command(router::CommandError error) {
    ModelImportError result{Kind::Command, error.display()};
    result.category_ = error.category();
    return result;
}

ModelImportError ModelImportError::weights(const cache::WeightsError& error) {
    ModelImportError result{Kind::Weights, error.display()};
    result.category_ = weights_category(error);
    return result;
}

std::string ModelImportError::display() const {
    // cancelled() stores an empty text, so the wording comes from here and show_folder_as() has
    // nothing to change in it.
    if (kind_ == Kind::Cancelled) return std::string(kImportCancelledText);
    return text_;
}

void ModelImportError::show_folder_as(std::string_view held, std::string_view shown) {
    // An empty string is found at every position, so it would insert `shown` throughout the text.
    if (held.empty()) return;
    std::string text;
    std::size_t from = 0;
    for (std::size_t at = text_.find(held); at != std::string::npos; at = text_.find(held, at + 1)) {
        const std::size_t end = at + held.size();
        // "/proc/self/fd/1" is not a mention inside "/proc/self/fd/13".
        if (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') continue;
        // Copies the text since the last mention, then the new name. With "/proc/self/fd/7" shown
        // as "/data/m", "open /proc/self/fd/7/x" becomes "open /data/m/x".
        text.append(text_, from, at - from).append(shown);
        from = end;
        // The loop searches from at + 1, which is then exactly `end`. The search runs over the old
        // text, so a `shown` that contains `held` is not replaced again.
        at = end - 1;
    }
    text.append(text_, from, std::string::npos);
    text_ = std::move(text);
}

router::CommandError ModelImportError::to_command_error() const {
    std::optional<router::FailureCategory> category;
    switch (kind_) {
    case Kind::Io: category = 10; break;
    case Kind::Changed: category = 8; break;
    case Kind::TaskFailed:
    case Kind::TargetLock: category = 0; break;
    case Kind::Command:
    case Kind::Weights: category = category_; break;
    // Rejected, Cancelled and Serialize have no category.
    default: break;
    }
    // Tests whether a category is present, not its value: 0 is a category of its own and must not
    // be taken for none.
    if (category) return router::CommandError::categorized(display(), *category);
    return router::CommandError::message(display());
}

}  // namespace tamber_worker::model_import
