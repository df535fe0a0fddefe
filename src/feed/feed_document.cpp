#include "feed/feed_document.h"

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace larkwell::feed {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string at(const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0) return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string prefix(std::string_view path) {
    return path.empty() ? std::string() : std::string(path) + ": ";
}

std::string kind_of(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: return "a mapping";
        case YAML::NodeType::Sequence: return "a list";
        case YAML::NodeType::Null: return "a null value";
        case YAML::NodeType::Scalar:
            return node.Tag() == "?" ? fmt::format("the value {}", node.Scalar())
                                     : fmt::format("the quoted text \"{}\"", node.Scalar());
        case YAML::NodeType::Undefined: break;
    }
    return "nothing";
}

Error type_error(const YAML::Node& node, std::string_view path, std::string_view expected) {
    return Error(fmt::format("{}invalid type: {}, expected {}{}", prefix(path), kind_of(node), expected,
                             at(node.Mark())));
}

bool ends_plain_scalar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
}

// The YAML reader turns the plain scalars ~, null, Null and NULL (and an empty
// value) into null nodes and forgets how they were written. Texts keep what was
// written, so the literal is read back from the source at the node's position.
// An empty value's position is that of the next token, which is never a null
// literal standing alone (a following key such as "null:" is recognised).
std::string null_literal(std::string_view source, const YAML::Mark& mark) {
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return {};
    const std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view literal : {"~", "null", "Null", "NULL"}) {
        if (!rest.starts_with(literal)) continue;
        std::string_view after = rest.substr(literal.size());
        if (!after.empty() && !ends_plain_scalar(after.front())) continue;
        std::size_t i = 0;
        while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
        if (i < after.size() && after[i] == ':' &&
            (i + 1 == after.size() || ends_plain_scalar(after[i + 1])))
            return {};  // the literal is the next key, not this value
        return std::string(literal);
    }
    return {};
}

struct Reader {
    std::string_view source;

    Result<std::string> text(const YAML::Node& node, std::string_view path) const {
        switch (node.Type()) {
            case YAML::NodeType::Scalar: return node.Scalar();
            case YAML::NodeType::Null: return null_literal(source, node.Mark());
            default: return std::unexpected(type_error(node, path, "a text"));
        }
    }

    Result<std::uint64_t> size(const YAML::Node& node, std::string_view path) const {
        constexpr std::string_view EXPECTED = "an unsigned 64-bit integer";
        if (!node.IsScalar() || node.Tag() != "?") return std::unexpected(type_error(node, path, EXPECTED));
        const std::string& scalar = node.Scalar();
        std::string_view digits = scalar;
        int base = 10;
        if (digits.starts_with("0x")) {
            base = 16;
            digits.remove_prefix(2);
        } else if (digits.starts_with("0o")) {
            base = 8;
            digits.remove_prefix(2);
        } else if (digits.starts_with("0b")) {
            base = 2;
            digits.remove_prefix(2);
        } else if (digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        std::uint64_t value = 0;
        const char* const end = digits.data() + digits.size();
        const bool is_digits = !digits.empty() && digits.front() != '+' && digits.front() != '-';
        const auto [ptr, ec] = is_digits ? std::from_chars(digits.data(), end, value, base)
                                         : std::from_chars_result{digits.data(), std::errc::invalid_argument};
        if (ec == std::errc::result_out_of_range)
            return fail(fmt::format("{}invalid value: {} does not fit {}{}", prefix(path), scalar, EXPECTED,
                                    at(node.Mark())));
        if (ec != std::errc() || ptr != end) return std::unexpected(type_error(node, path, EXPECTED));
        return value;
    }
};

struct Slot {
    explicit Slot(std::string_view field) : name(field) {}
    std::string_view name;
    std::optional<YAML::Node> node;  // copy-constructed: Node's assignment rebinds data
};

// Picks the listed keys out of a mapping: a listed key twice is an error, a
// missing one is reported in the order of `slots`; other keys are ignored.
Result<> collect(const YAML::Node& map, std::span<Slot> slots, std::string_view path,
                 std::string_view what) {
    if (!map.IsMap()) return std::unexpected(type_error(map, path, what));
    for (auto it = map.begin(); it != map.end(); ++it) {
        const YAML::Node key = it->first;
        if (!key.IsScalar()) continue;
        for (Slot& slot : slots) {
            if (key.Scalar() != slot.name) continue;
            if (slot.node)
                return fail(fmt::format("{}duplicate field `{}`{}", prefix(path), slot.name, at(key.Mark())));
            slot.node.emplace(it->second);
        }
    }
    for (const Slot& slot : slots)
        if (!slot.node)
            return fail(fmt::format("{}missing field `{}`{}", prefix(path), slot.name, at(map.Mark())));
    return {};
}

std::string field_path(std::string_view path, std::string_view field) {
    return path.empty() ? std::string(field) : fmt::format("{}.{}", path, field);
}

Result<FileEntry> read_file_entry(const Reader& reader, const YAML::Node& node, const std::string& path) {
    std::array<Slot, 3> slots{Slot{"url"}, Slot{"sha512"}, Slot{"size"}};
    if (auto ok = collect(node, slots, path, "a file entry (a mapping)"); !ok) return std::unexpected(ok.error());
    FileEntry entry;
    auto url = reader.text(*slots[0].node, field_path(path, "url"));
    if (!url) return std::unexpected(url.error());
    auto sha512 = reader.text(*slots[1].node, field_path(path, "sha512"));
    if (!sha512) return std::unexpected(sha512.error());
    auto size = reader.size(*slots[2].node, field_path(path, "size"));
    if (!size) return std::unexpected(size.error());
    return FileEntry{.url = std::move(*url), .sha512 = std::move(*sha512), .size = *size};
}

Result<Component> read_component(const Reader& reader, const YAML::Node& node, const std::string& path) {
    std::array<Slot, 5> slots{Slot{"role"}, Slot{"version"}, Slot{"url"}, Slot{"md5"}, Slot{"size"}};
    if (auto ok = collect(node, slots, path, "a component (a mapping)"); !ok) return std::unexpected(ok.error());
    std::array<std::string, 4> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto value = reader.text(*slots[i].node, field_path(path, slots[i].name));
        if (!value) return std::unexpected(value.error());
        texts[i] = std::move(*value);
    }
    auto size = reader.size(*slots[4].node, field_path(path, "size"));
    if (!size) return std::unexpected(size.error());
    return Component{.role = std::move(texts[0]),
                     .version = std::move(texts[1]),
                     .url = std::move(texts[2]),
                     .md5 = std::move(texts[3]),
                     .size = *size};
}

template <typename T, typename ReadOne>
Result<std::vector<T>> read_list(const YAML::Node& node, std::string_view name, ReadOne read_one) {
    if (!node.IsSequence()) return std::unexpected(type_error(node, name, "a list"));
    std::vector<T> items;
    items.reserve(node.size());
    std::size_t index = 0;
    for (auto it = node.begin(); it != node.end(); ++it, ++index) {
        auto item = read_one(*it, fmt::format("{}[{}]", name, index));
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

Result<Config> read_config(std::string_view source, const YAML::Node& root) {
    const Reader reader{source};
    std::array<Slot, 3> slots{Slot{"version"}, Slot{"files"}, Slot{"componments"}};
    if (auto ok = collect(root, slots, "", "a feed document (a mapping)"); !ok) return std::unexpected(ok.error());
    Config config;
    auto version = reader.text(*slots[0].node, "version");
    if (!version) return std::unexpected(version.error());
    config.version = std::move(*version);

    auto files = read_list<FileEntry>(*slots[1].node, "files", [&](const YAML::Node& node, const std::string& path) {
        return read_file_entry(reader, node, path);
    });
    if (!files) return std::unexpected(files.error());
    if (files->empty())
        return fail(fmt::format("files: invalid length 0, expected at least one file (the application archive){}",
                                at(slots[1].node->Mark())));
    config.files = std::move(*files);

    auto components = read_list<Component>(
        *slots[2].node, "componments",
        [&](const YAML::Node& node, const std::string& path) { return read_component(reader, node, path); });
    if (!components) return std::unexpected(components.error());
    config.componments = std::move(*components);
    return config;
}

}  // namespace

Result<Config> parse_feed_document(std::string_view text) {
    // Positions reported by the reader are byte offsets after the BOM it skips.
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        return read_config(text, root);
    } catch (const YAML::Exception& e) {
        return fail(fmt::format("{}{}", e.msg, at(e.mark)));
    } catch (const std::exception& e) {
        return fail(fmt::format("failed to read the feed document: {}", e.what()));
    }
}

}  // namespace larkwell::feed
