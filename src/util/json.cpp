/*
 * Turns JSON text into ordered values and back, and supplies the error texts and error positions
 * that record readers use. Both SAX handlers share a byte counter with the iterator that feeds
 * nlohmann's parser. TreeBuilder builds the value in the first pass, while PathFinder goes over
 * the same text again to turn a path of child indices into an offset. Readers add indices while an
 * error unwinds, so locate needs the finished path. Offsets point just past what they name, which
 * line_and_column turns into a 1-based column.
 */
#include "util/json.hpp"

#include <cmath>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

namespace tamber_worker::json {

namespace {

// An input iterator over the text that publishes how many bytes the parser
// has consumed, so that parse events can be tied to places in the text.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* base, const char* position, std::size_t* consumed)
        : base_(base), position_(position), consumed_(consumed) {}

    reference operator*() const { return *position_; }
    CountingIterator& operator++() {
        ++position_;
        // The count lives outside the iterator, so copies made inside the parser still report to
        // the same place.
        if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(position_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return position_ == other.position_; }
    bool operator!=(const CountingIterator& other) const { return position_ != other.position_; }

private:
    const char* base_ = nullptr;
    const char* position_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start};
}

// The part of nlohmann's parse error message after its own position prefix.
std::string syntax_message(const std::string& what) {
    const std::size_t column = what.find("column ");
    if (column != std::string::npos) {
        const std::size_t colon = what.find(": ", column);
        if (colon != std::string::npos) return what.substr(colon + 2);
    }
    // Messages without a column, such as nlohmann's number overflow, lose just the bracketed
    // exception name in front; a message without that is returned whole.
    const std::size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// Builds a Value from SAX events, keeping duplicate members and limiting depth.
class TreeBuilder {
public:
    explicit TreeBuilder(const std::size_t* consumed) : consumed_(consumed) {}

    Value root;
    std::optional<ReadError> failure;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool value) { return put(Value(value)); }
    bool number_integer(Value::number_integer_t value) { return put(Value(value)); }
    bool number_unsigned(Value::number_unsigned_t value) { return put(Value(value)); }
    bool number_float(Value::number_float_t value, const Value::string_t&) { return put(Value(value)); }
    bool string(Value::string_t& value) { return put(Value(std::move(value))); }
    bool binary(Value::binary_t& value) { return put(Value::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Value::string_t& key) {
        pending_key_ = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // The first failure wins, and returning false makes the parser stop.
        if (!failure) {
            failure = ReadError{syntax_message(error.what()), {}, false, {}};
            failure_offset = position;
        }
        return false;
    }

    std::size_t failure_offset = 0;

private:
    // Puts a value into the innermost open container, or makes it the root, and returns its
    // address inside the tree so that open can push it on the stack.
    Value* place(Value value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Value& parent = *stack_.back();
        if (parent.is_object()) {
            return &append_member(parent, std::move(pending_key_), std::move(value));
        }
        parent.get_ref<Value::array_t&>().push_back(std::move(value));
        return &parent.get_ref<Value::array_t&>().back();
    }
    bool put(Value value) {
        place(std::move(value));
        return true;
    }
    bool open(Value container) {
        // With 128 containers open, a 129th is refused, while scalars at that depth are still
        // accepted. The opening bracket has just been read, so the error is placed on it.
        if (stack_.size() >= kMaxDepth) {
            failure = ReadError{"recursion limit exceeded", {}, false, {}};
            failure_offset = *consumed_;
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    const std::size_t* consumed_;
    // Open containers, outermost first, as pointers into the tree. They stay valid because only
    // the innermost one grows: a parent is not appended to, and so cannot move its elements, until
    // the child has been closed and popped.
    std::vector<Value*> stack_;
    // The key waits here for its value's event. One slot is enough for nested objects, since place
    // uses the key up when a container opens, before an inner key is read.
    std::string pending_key_;
};

// Finds the offset just past the one value (or member key) that a path names.
// It follows that path alone: besides the path, it keeps the number of open
// containers and one child count, so its cost does not grow with the size or
// the shape of the text. It stops as soon as the answer is known.
class PathFinder {
public:
    // `target` lists child indices outermost first.
    PathFinder(std::string_view text, const std::size_t* consumed, std::vector<std::size_t> target, bool at_key)
        : text_(text), consumed_(consumed), target_(std::move(target)), at_key_(at_key) {}

    // Stays empty when the text has no such value or key.
    std::optional<std::size_t> found;

    bool null() { return scalar(*consumed_); }
    bool boolean(bool) { return scalar(*consumed_); }
    bool number_integer(Value::number_integer_t) { return number(); }
    bool number_unsigned(Value::number_unsigned_t) { return number(); }
    bool number_float(Value::number_float_t, const Value::string_t&) { return number(); }
    bool string(Value::string_t&) { return scalar(*consumed_); }
    bool binary(Value::binary_t&) { return scalar(*consumed_); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // With target 1 and at_key_ set, {"a":1,"b":2} passes key a while count_ is 0, counts its
    // value, and stops at key b with found 10, just past the closing quote. A key is only read
    // inside an open object, so depth_ is at least 1 and the index cannot underflow.
    bool key(Value::string_t&) {
        // The key of the member about to be read, in the innermost open object.
        if (at_key_ && depth_ == on_path_ && depth_ == target_.size() && count_ == target_[depth_ - 1]) {
            found = *consumed_;
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Whether the value that starts now (a child of the innermost open
    // container, or the root) lies on the target path. Inside the target
    // itself (deeper than the path) nothing does.
    bool starts_on_path() const {
        // When depth_ equals on_path_, the open containers are all on the path, and count_ is the
        // index of the child now starting.
        if (depth_ != on_path_ || depth_ > target_.size()) return false;
        return depth_ == 0 || count_ == target_[depth_ - 1];
    }
    bool is_target_depth() const { return !at_key_ && depth_ == target_.size(); }

    // The lexer reads one character past a number (unless the text ends there).
    bool number() {
        // In [12,3] the event for 12 comes with four bytes consumed; the fourth is a comma, so the
        // end becomes 3. When the text ends with the number, its last byte is a digit and nothing
        // is taken off.
        std::size_t end = *consumed_;
        if (end > 0 && end <= text_.size() && std::string_view("0123456789.eE+-").find(text_[end - 1]) == std::string_view::npos) {
            --end;
        }
        return scalar(end);
    }
    bool scalar(std::size_t end) {
        if (starts_on_path()) {
            // The path either ends here or leads into a scalar, which has no children.
            if (is_target_depth()) found = end;
            return false;
        }
        return child_done();
    }
    bool open() {
        if (starts_on_path()) {
            ++on_path_;
            // The outer count can be overwritten, because the search ends as soon as a container
            // on the path closes.
            count_ = 0;
        }
        ++depth_;
        return true;
    }
    bool close() {
        if (depth_ == on_path_) {
            // The container on the path ends: it is the target, or the target is not in the text.
            --depth_;
            if (is_target_depth()) found = *consumed_;
            return false;
        }
        // A container off the path counts as a single child once it closes. For target 1 in
        // [[7],8], the inner array raises depth_ to 2 while on_path_ stays 1, so the 7 is not
        // counted; closing the array makes count_ 1, and the 8 is then the target.
        --depth_;
        return child_done();
    }
    // A child of the innermost open container has ended.
    bool child_done() {
        if (depth_ == on_path_) ++count_;
        return true;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    std::vector<std::size_t> target_;
    bool at_key_;
    // Open containers, and how many of the outermost of them lie on the path.
    std::size_t depth_ = 0;
    std::size_t on_path_ = 0;
    // Children already read in the innermost container on the path (while it is the innermost open one).
    std::size_t count_ = 0;
};

// Strict mode makes anything but white space after the value an error. `consumed` must be the
// counter the handler points to. The parser's result is dropped because false can also mean that a
// handler stopped on purpose; callers look at the handler instead.
template <class Handler>
void run_sax(std::string_view text, Handler& handler, std::size_t& consumed) {
    const char* begin = text.data();
    CountingIterator first(begin, begin, &consumed);
    CountingIterator last(begin, begin + text.size(), nullptr);
    Value::sax_parse(first, last, &handler, nlohmann::detail::input_format_t::json, true);
}

std::string float_text(double value) {
    // Whole numbers below 1e16 keep one decimal, so 2.0 prints as "2.0" and cannot be mistaken for
    // an integer in an error text. Infinity and NaN take the general format.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
        return fmt::format("{:.1f}", value);
    }
    return fmt::format("{}", value);
}

}  // namespace

std::string ReadError::text() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

// Appends to the vector beneath ordered_map, since the map's own insertion looks for the key first
// and would not add a second entry. The returned reference holds only until the next append to the
// same object.
Value& append_member(Value& object, std::string key, Value value) {
    auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
    return members.back().second;
}

// Indices are added on the way out, innermost first: {"a":{"x":1,"y":2,"x":3}} gives the path 2,
// 0. A member's key is checked before its value is entered, which keeps the result in text order.
std::optional<ReadError> find_duplicate_member(const Value& value) {
    std::size_t index = 0;
    if (value.is_array()) {
        for (const Value& element : value) {
            if (auto found = find_duplicate_member(element)) return std::move(*found).inside(index);
            ++index;
        }
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    // The views point at keys inside `value`, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        if (!seen.insert(key).second) return errors::duplicate_field(key).inside(index);
        if (auto found = find_duplicate_member(member)) return std::move(*found).inside(index);
        ++index;
    }
    return std::nullopt;
}

std::expected<Value, ReadError> parse(std::string_view text) {
    // The lexer takes a NUL byte for the end of the input, which would let
    // anything after it pass unseen; a raw NUL is never valid JSON.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        ReadError error{"invalid NUL byte in JSON text", {}, false, {}};
        // One past the NUL, so that the column is that of the NUL itself.
        error.position = line_and_column(text, nul + 1);
        return std::unexpected(std::move(error));
    }
    std::size_t consumed = 0;
    TreeBuilder builder(&consumed);
    try {
        run_sax(text, builder, consumed);
    } catch (const std::exception& error) {
        // nlohmann reports everything through parse_error; this is only a guard.
        if (!builder.failure) {
            builder.failure = ReadError{error.what(), {}, false, {}};
            builder.failure_offset = consumed;
        }
    }
    // Checked before the root is used, because a failure can leave a partly built tree, or a whole
    // one followed by stray text.
    if (builder.failure) {
        ReadError error = std::move(*builder.failure);
        error.position = line_and_column(text, builder.failure_offset);
        return std::unexpected(std::move(error));
    }
    return std::move(builder.root);
}

void locate(std::string_view text, ReadError& error) {
    std::size_t consumed = 0;
    // The path is stored innermost first and PathFinder wants the outermost index first, hence the
    // reverse iterators. Counting members by position also tells the two entries of a duplicate
    // key apart.
    PathFinder finder(text, &consumed, std::vector<std::size_t>(error.path.rbegin(), error.path.rend()), error.at_key);
    try {
        run_sax(text, finder, consumed);
    } catch (const std::exception&) {
        return;
    }
    // If nothing was found, the error keeps the position it had.
    if (finder.found) error.position = line_and_column(text, *finder.found);
}

std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string dump_pretty(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }

namespace errors {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are and do not compare as
    // negative, below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Signed and unsigned numbers are both called "integer", so the way nlohmann stores a number does
// not show in the message.
std::string unexpected(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Value::value_t::string: return "string " + errors::quoted(value.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary: return "byte array";
        case Value::value_t::discarded: return "discarded value";
    }
    return "value";
}

ReadError invalid_type(const Value& value, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", unexpected(value), expected), {}, false, {}};
}

ReadError invalid_value(std::string_view unexpected_text, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", unexpected_text, expected), {}, false, {}};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected), {}, false, {}};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key), {}, false, {}}; }

// at_key is set so that locate stops at the repeated key rather than after its value.
ReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key), {}, true, {}}; }

// An empty list would give a bare "one of ", so the callers here handle that case first.
std::string one_of(const std::vector<std::string_view>& names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

ReadError unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", key), {}, true, {}};
    return {fmt::format("unknown field `{}`, expected {}", key, one_of(expected)), {}, true, {}};
}

// Unlike an unknown field, this concerns a value, so at_key stays false.
ReadError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name), {}, false, {}};
    return {fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)), {}, false, {}};
}

ReadError custom(std::string message) { return {std::move(message), {}, false, {}}; }

}  // namespace errors

// The lookup is linear and returns the first of two members with the same key. The pointer leads
// into `object` and is valid only while that is alive and unchanged.
const Value* member_of(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Value& object, std::string_view key) {
    const Value* value = member_of(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key) {
    const Value* value = member_of(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned; this branch serves values built in code
    // from signed integers. A float such as 5.0 matches neither branch and reads as absent.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace tamber_worker::json
