#include "feed/feed_document.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <spanstream>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "core/text.h"

namespace larkwell::feed {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The document as far as the feed's fields reach. The YAML reader's own tree
// costs some hundred bytes per node, so a feed of short keys took many times
// its size; this tree is built from the reader's events and keeps only the
// listed keys (at the places where they are listed) and their values. A
// mapping or list found where a text is expected is kept as an empty stub,
// enough for the type error. Nesting deeper than MAX_FEED_DEPTH is refused
// while reading, before the reader's own recursion gets deep.
struct DocNode;
using DocPtr = std::shared_ptr<const DocNode>;

struct DocEntry {
    std::string key;
    YAML::Mark key_mark;
    DocPtr value;
};

struct DocNode {
    YAML::NodeType::value type = YAML::NodeType::Null;
    std::string tag;
    std::string scalar;
    YAML::Mark mark = YAML::Mark::null_mark();
    std::vector<DocEntry> entries;  // a mapping's listed keys, in order (duplicates kept)
    std::vector<DocPtr> items;      // a list's items (a files or componments list: only while one is read)
    // A files or componments list: its entries, each read as soon as it is
    // complete (the first error stops the reading), and how many there were.
    std::vector<FileEntry> files;
    std::vector<Component> components;
    std::optional<Error> item_error;
    std::size_t item_count = 0;

    bool is_map() const { return type == YAML::NodeType::Map; }
    bool is_list() const { return type == YAML::NodeType::Sequence; }
    bool is_scalar() const { return type == YAML::NodeType::Scalar; }
};

// Where a node stands in the feed's format, and so which of its keys or
// items are kept.
enum class Shape { root, files, componments, file_entry, component, leaf, skip };

Shape value_shape(Shape map_shape, std::string_view key) {
    switch (map_shape) {
    case Shape::root:
        if (key == "version" || key == "expires") return Shape::leaf;
        if (key == "files") return Shape::files;
        if (key == "componments") return Shape::componments;
        return Shape::skip;
    case Shape::file_entry: return key == "url" || key == "sha512" || key == "size" ? Shape::leaf : Shape::skip;
    case Shape::component:
        return key == "role" || key == "version" || key == "url" || key == "md5" || key == "size" ? Shape::leaf
                                                                                                  : Shape::skip;
    default: return Shape::skip;
    }
}

Shape item_shape(Shape list_shape) {
    if (list_shape == Shape::files) return Shape::file_entry;
    if (list_shape == Shape::componments) return Shape::component;
    return Shape::skip;
}

struct TooDeep {
    YAML::Mark mark;
};

class TreeBuilder final : public YAML::EventHandler {
public:
    // Reads one complete entry of a files or componments list into the list.
    using ItemReader = std::function<void(DocNode& list, Shape list_shape, const DocNode& entry)>;
    explicit TreeBuilder(ItemReader read_item) : read_item_(std::move(read_item)) {}

    DocPtr root() const {
        if (root_) return root_;
        return std::make_shared<const DocNode>();  // an empty document is a null value
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const Place place = next_place();
        if (place.is_key) return key_is_not_text();
        auto node = std::make_shared<DocNode>();
        node->mark = mark;
        keep(place, anchor, std::move(node));
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const Place place = next_place();
        if (place.is_key) return key_is_not_text();
        if (place.shape == Shape::skip) return;
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end())
            throw YAML::ParserException(mark, "an alias refers to a value outside the feed's fields");
        attach(place, found->second);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        const Place place = next_place();
        if (place.is_key) {
            Frame& map = frames_.back();
            map.key = value;
            map.key_mark = mark;
            map.value_shape = map.shape == Shape::skip ? Shape::skip : value_shape(map.shape, value);
            return;
        }
        auto node = std::make_shared<DocNode>();
        node->type = YAML::NodeType::Scalar;
        node->tag = tag;
        node->scalar = value;
        node->mark = mark;
        keep(place, anchor, std::move(node));
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(YAML::NodeType::Sequence, mark, tag, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(YAML::NodeType::Map, mark, tag, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        std::shared_ptr<DocNode> node;   // null while skipping
        Shape shape = Shape::skip;       // what the node's keys or items are
        bool want_key = true;            // mappings: the next node is a key
        std::optional<std::string> key;  // mappings: the current key, when it is a text
        YAML::Mark key_mark;
        Shape value_shape = Shape::skip;
        bool is_map = false;
    };
    // Where the next node goes.
    struct Place {
        bool is_key = false;
        Shape shape = Shape::skip;
    };

    Place next_place() {
        if (frames_.empty()) return {.is_key = false, .shape = root_ ? Shape::skip : Shape::root};
        Frame& top = frames_.back();
        if (top.node && top.node->is_list()) return {.is_key = false, .shape = item_shape(top.shape)};
        if (!top.node) {  // skipped: keys and values alike
            const bool is_key = top.want_key;
            top.want_key = !top.want_key || !top.is_map;
            return {.is_key = is_key && top.is_map, .shape = Shape::skip};
        }
        if (top.want_key) {
            top.want_key = false;
            return {.is_key = true, .shape = Shape::skip};
        }
        top.want_key = true;
        return {.is_key = false, .shape = top.key ? top.value_shape : Shape::skip};
    }

    // A key that is not a text (null, alias, mapping, list): its value is skipped.
    void key_is_not_text() {
        Frame& map = frames_.back();
        map.key.reset();
        map.value_shape = Shape::skip;
    }

    void keep(const Place& place, YAML::anchor_t anchor, std::shared_ptr<DocNode> node) {
        // Anchored texts are kept even where skipped: cheap, and an alias may
        // bring them into a listed field.
        if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
        if (place.shape != Shape::skip) attach(place, std::move(node));
    }

    // `complete`: false for a mapping or list that is still being read.
    void attach(const Place&, DocPtr node, bool complete = true) {
        if (frames_.empty()) {
            root_ = std::move(node);
            return;
        }
        Frame& parent = frames_.back();
        if (parent.node->is_list() && is_entry_list(parent.shape)) {
            // Entries become records at once: a long list costs its records, not its tree.
            if (complete)
                read_item_(*parent.node, parent.shape, *node);
            else
                parent.node->items.push_back(std::move(node));
            return;
        }
        if (parent.node->is_list())
            parent.node->items.push_back(std::move(node));
        else
            parent.node->entries.push_back({.key = *parent.key, .key_mark = parent.key_mark, .value = std::move(node)});
    }

    void open(YAML::NodeType::value type, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        if (frames_.size() >= MAX_FEED_DEPTH) throw TooDeep{mark};
        const Place place = next_place();
        Frame frame;
        frame.is_map = type == YAML::NodeType::Map;
        if (place.is_key) {
            key_is_not_text();
        } else if (place.shape != Shape::skip) {
            auto node = std::make_shared<DocNode>();
            node->type = type;
            node->tag = tag;
            node->mark = mark;
            if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
            attach(place, node, place.shape == Shape::leaf);
            // A stub where a text is expected: its contents are not read.
            if (place.shape != Shape::leaf) {
                frame.node = std::move(node);
                frame.shape = place.shape;
            }
        }
        frames_.push_back(std::move(frame));
    }

    void close() {
        if (frames_.empty()) return;
        const Frame closed = std::move(frames_.back());
        frames_.pop_back();
        if (!closed.node || frames_.empty()) return;
        Frame& parent = frames_.back();
        if (parent.node && parent.node->is_list() && is_entry_list(parent.shape)) {
            parent.node->items.pop_back();  // the entry attached when it opened
            read_item_(*parent.node, parent.shape, *closed.node);
        }
    }

    static bool is_entry_list(Shape shape) { return shape == Shape::files || shape == Shape::componments; }

    ItemReader read_item_;

    DocPtr root_;
    std::vector<Frame> frames_;
    std::map<YAML::anchor_t, DocPtr> anchors_;
};

std::string at(const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0) return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string prefix(std::string_view path) { return path.empty() ? std::string() : std::string(path) + ": "; }

std::string kind_of(const DocNode& node) {
    switch (node.type) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Null: return "a null value";
    case YAML::NodeType::Scalar:
        return node.tag == "?" ? fmt::format("the value {}", node.scalar)
                               : fmt::format("the quoted text \"{}\"", node.scalar);
    case YAML::NodeType::Undefined: break;
    }
    return "nothing";
}

Error type_error(const DocNode& node, std::string_view path, std::string_view expected) {
    return Error(
        fmt::format("{}invalid type: {}, expected {}{}", prefix(path), kind_of(node), expected, at(node.mark)));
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
        if (i < after.size() && after[i] == ':' && (i + 1 == after.size() || ends_plain_scalar(after[i + 1])))
            return {};  // the literal is the next key, not this value
        return std::string(literal);
    }
    return {};
}

struct Reader {
    std::string_view source;

    Result<std::string> text(const DocNode& node, std::string_view path) const {
        switch (node.type) {
        case YAML::NodeType::Scalar: return node.scalar;
        case YAML::NodeType::Null: return null_literal(source, node.mark);
        default: return std::unexpected(type_error(node, path, "a text"));
        }
    }

    Result<std::uint64_t> size(const DocNode& node, std::string_view path) const {
        constexpr std::string_view EXPECTED = "an unsigned 64-bit integer";
        if (!node.is_scalar() || node.tag != "?") return std::unexpected(type_error(node, path, EXPECTED));
        const std::string& scalar = node.scalar;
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
        const auto value = parse_integer<std::uint64_t>(digits, base);
        if (!value && value.error() == std::errc::result_out_of_range)
            return fail(
                fmt::format("{}invalid value: {} does not fit {}{}", prefix(path), scalar, EXPECTED, at(node.mark)));
        if (!value) return std::unexpected(type_error(node, path, EXPECTED));
        return *value;
    }
};

struct Slot {
    explicit Slot(std::string_view field, bool needed = true) : name(field), required(needed) {}
    std::string_view name;
    bool required = true;
    DocPtr node;
};

// Picks the listed keys out of a mapping: a listed key twice is an error, a
// missing one is reported in the order of `slots`; other keys are ignored.
Result<> collect(const DocNode& map, std::span<Slot> slots, std::string_view path, std::string_view what) {
    if (!map.is_map()) return std::unexpected(type_error(map, path, what));
    for (const DocEntry& entry : map.entries) {
        for (Slot& slot : slots) {
            if (entry.key != slot.name) continue;
            if (slot.node)
                return fail(fmt::format("{}duplicate field `{}`{}", prefix(path), slot.name, at(entry.key_mark)));
            slot.node = entry.value;
        }
    }
    for (const Slot& slot : slots)
        if (!slot.node && slot.required)
            return fail(fmt::format("{}missing field `{}`{}", prefix(path), slot.name, at(map.mark)));
    return {};
}

std::string field_path(std::string_view path, std::string_view field) {
    return path.empty() ? std::string(field) : fmt::format("{}.{}", path, field);
}

Result<FileEntry> read_file_entry(const Reader& reader, const DocNode& node, const std::string& path) {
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

Result<Component> read_component(const Reader& reader, const DocNode& node, const std::string& path) {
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

// The entries of a files or componments list, read while the document was
// (see TreeBuilder).
template <typename T>
Result<std::vector<T>> read_list(const DocNode& node, std::string_view name, std::vector<T> DocNode::*entries) {
    if (!node.is_list()) return std::unexpected(type_error(node, name, "a list"));
    if (node.item_error) return std::unexpected(*node.item_error);
    return node.*entries;
}

Result<Config> read_config(std::string_view source, const DocNode& root) {
    const Reader reader{source};
    std::array<Slot, 4> slots{Slot{"version"}, Slot{"files"}, Slot{"componments"}, Slot{"expires", false}};
    if (auto ok = collect(root, slots, "", "a feed document (a mapping)"); !ok) return std::unexpected(ok.error());
    Config config;
    auto version = reader.text(*slots[0].node, "version");
    if (!version) return std::unexpected(version.error());
    config.version = std::move(*version);
    if (slots[3].node) {
        auto expires = reader.text(*slots[3].node, "expires");
        if (!expires) return std::unexpected(expires.error());
        config.expires = std::move(*expires);
    }

    auto files = read_list(*slots[1].node, "files", &DocNode::files);
    if (!files) return std::unexpected(files.error());
    if (files->empty())
        return fail(fmt::format("files: invalid length 0, expected at least one file (the application archive){}",
                                at(slots[1].node->mark)));
    config.files = std::move(*files);

    auto components = read_list(*slots[2].node, "componments", &DocNode::components);
    if (!components) return std::unexpected(components.error());
    config.componments = std::move(*components);

    // The installer adds these sizes up (free space, progress): a sum that
    // does not fit 64 bits is no real release.
    std::uint64_t total = config.files.front().size;
    for (const Component& component : config.componments) {
        if (component.size > std::numeric_limits<std::uint64_t>::max() - total)
            return fail(
                fmt::format("componments: the sizes of files[0] and the components add up to more than {} "
                            "bytes{}",
                            std::numeric_limits<std::uint64_t>::max(), at(slots[2].node->mark)));
        total += component.size;
    }
    return config;
}

}  // namespace

Result<Config> parse_feed_document(std::string_view text) {
    // Positions reported by the reader are byte offsets after the BOM it skips.
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
    try {
        std::ispanstream input(std::span<char>(const_cast<char*>(text.data()), text.size()));
        YAML::Parser parser(input);
        const Reader reader{text};
        TreeBuilder builder([&reader](DocNode& list, Shape shape, const DocNode& entry) {
            const std::size_t index = list.item_count++;
            if (list.item_error) return;
            if (shape == Shape::files) {
                auto read = read_file_entry(reader, entry, fmt::format("files[{}]", index));
                if (read)
                    list.files.push_back(std::move(*read));
                else
                    list.item_error = read.error();
            } else {
                auto read = read_component(reader, entry, fmt::format("componments[{}]", index));
                if (read)
                    list.components.push_back(std::move(*read));
                else
                    list.item_error = read.error();
            }
        });
        parser.HandleNextDocument(builder);
        const DocPtr root = builder.root();
        return read_config(text, *root);
    } catch (const TooDeep& e) {
        return fail(fmt::format("the feed nests deeper than the limit of {} levels{}", MAX_FEED_DEPTH, at(e.mark)));
    } catch (const YAML::Exception& e) {
        return fail(fmt::format("{}{}", e.msg, at(e.mark)));
    } catch (const std::exception& e) {
        return fail(fmt::format("failed to read the feed document: {}", e.what()));
    }
}

}  // namespace larkwell::feed
