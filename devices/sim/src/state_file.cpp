// The state file read: a JSON document read strictly (unknown keys, wrong
// types and inconsistent contents are refused with one line). Writing and
// locking are in state_file_write.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <span>
#include <thread>
#include <functional>

#include "json_text.h"
#include "model.h"

namespace sim {

namespace {

constexpr std::size_t kMaxAttentions = 64;
constexpr std::size_t kMaxFaults = 256;

std::string systemError(int error) { return std::strerror(error); }

// The name of a value in a message, such as "cartridges[7].label": made only
// when a message needs it, since a large library has many thousands of values.
struct Field {
    explicit Field(std::string_view prefix, std::optional<std::size_t> index = std::nullopt, std::string_view suffix = {})
        : prefix(prefix), index(index), suffix(suffix) {}
    std::string_view prefix;
    std::optional<std::size_t> index;
    std::string_view suffix;

    std::string str() const {
        std::string name(prefix);
        if (index) {
            name += '[';
            name += std::to_string(*index);
            name += ']';
        }
        name += suffix;
        return name;
    }
    Field operator[](std::size_t i) const { return Field(prefix, i, suffix); }
    Field operator/(std::string_view member) const { return Field(prefix, index, member); }  // member: ".name"
};

namespace od = simdjson::ondemand;

// A member's value that is not a container, read when its object is walked:
// simdjson reads forward only, and the checks of one object come in an
// order of their own (its address before its label). Strings point into
// the parser's buffer, which lasts as long as the document.
struct Scalar {
    enum class Type : std::uint8_t { Unsigned, OtherNumber, String, Boolean, Null, Container };
    Type type;
    bool truth;
    std::uint64_t number;
    std::string_view text;

    bool isUnsigned() const { return type == Type::Unsigned; }
    bool isString() const { return type == Type::String; }
    bool isBoolean() const { return type == Type::Boolean; }
};

// Keys are a few bytes long: compared in place, not through a call to memcmp.
bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The key at `raw` (just after its opening quote, inside the padded text)
// is `known`, a key without quotes or backslashes.
bool rawKeyIs(const char* raw, std::string_view known) {
    return sameKey(std::string_view(raw, known.size()), known) && raw[known.size()] == '"';
}

// The scalars of an object, each at its key's place in a list of keys; no
// more is cleared than which were there, since a library has up to 65,535
// cartridge objects.
template <std::size_t N>
class Found {
public:
    // The place of key I's value, filled in place and then marked present.
    Scalar& place(std::size_t i) { return values_[i]; }
    void markPresent(std::size_t i) { present_ |= 1u << i; }
    const Scalar* operator[](std::size_t i) const { return (present_ >> i & 1u) != 0 ? &values_[i] : nullptr; }

private:
    std::array<Scalar, N> values_;
    std::uint32_t present_ = 0;
};

// Walks the document and keeps the first problem found.
class Reader {
public:
    explicit Reader(CartridgeReading reading) : reading_(reading) {}
    CartridgeReading cartridgeReading() const { return reading_; }
    bool failed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }
    void fail(std::string message) {
        if (problem_.empty()) problem_ = std::move(message);
    }
    // A problem found later that comes first in the document.
    void failInstead(std::string message) { problem_ = std::move(message); }
    // A fault of the text itself: the reading stops, and the walk over the
    // whole text says where it is.
    bool notJson(const Field& where) {
        fail(where.str() + " is not valid JSON");
        return false;
    }

    // Hands each member of `o` to `each(index, value)` in document order,
    // `index` being the key's place in `keys`; refuses any other key (of
    // several, the first in name order) and a key given twice.
    template <typename Each>
    bool members(od::object& o, const Field& where, std::initializer_list<std::string_view> keys, Each&& each) {
        return membersOf(o, where, std::span(keys.begin(), keys.size()), each);
    }
    template <typename Each>
    bool membersOf(od::object& o, const Field& where, std::span<const std::string_view> keys, Each&& each) {
        std::uint32_t seen = 0;
        std::optional<std::string> unknown;
        for (auto member : o) {
            od::field field;
            if (std::move(member).get(field) != simdjson::SUCCESS) return notJson(where);
            // Most keys are known keys as written: matched in the text itself,
            // which takes no copy out of escapes (a known key has none).
            const char* raw = field.key().raw();
            auto known = std::find_if(keys.begin(), keys.end(), [raw](std::string_view k) { return rawKeyIs(raw, k); });
            if (known == keys.end()) {
                std::string_view key;
                if (field.unescaped_key().get(key) != simdjson::SUCCESS) return notJson(where);
                known = std::find_if(keys.begin(), keys.end(), [key](std::string_view k) { return sameKey(k, key); });
                if (known == keys.end()) {
                    if (!unknown || key < *unknown) unknown = std::string(key);
                    continue;
                }
            }
            const std::string_view key = *known;
            const auto index = static_cast<std::size_t>(known - keys.begin());
            if ((seen >> index & 1u) != 0) {
                fail(where.str() + " has the key " + base::shownText(key, '"') + " twice");
                return false;
            }
            seen |= 1u << index;
            each(index, field.value());
            if (failed()) return false;
        }
        if (unknown) {
            fail(where.str() + " has an unknown key " + base::shownText(*unknown, '"'));
            return false;
        }
        return true;
    }

    // J as an object, or the problem that it is none.
    bool objectOf(od::value j, const Field& where, od::object& o) {
        if (j.get_object().get(o) == simdjson::SUCCESS) return true;
        fail(where.str() + " must be an object");
        return false;
    }

    template <typename Each>
    bool object(od::value j, const Field& where, std::initializer_list<std::string_view> keys, Each&& each) {
        od::object o;
        return objectOf(j, where, o) && members(o, where, keys, each);
    }

    // An object of scalars: `found` gets each key's value at the key's place in `keys`.
    template <std::size_t N>
    bool scalars(od::value j, const Field& where, std::initializer_list<std::string_view> keys,
                 Found<N>& found) {
        od::object o;
        return objectOf(j, where, o) && scalarsOf(o, where, keys, found);
    }
    template <std::size_t N>
    bool scalarsOf(od::object& o, const Field& where, std::initializer_list<std::string_view> keys,
                   Found<N>& found) {
        // Each value is read straight into its place: a Scalar handed back
        // by value is copied in wide loads over the narrow stores that made
        // it, which wait for them, at every member of every cartridge.
        return members(o, where, keys, [&](std::size_t index, od::value v) {
            if (readScalar(v, found.place(index))) {
                found.markPresent(index);
            } else {
                notJson(where);
            }
        });
    }

    // Nothing when the text is not JSON there.
    static std::optional<Scalar> scalar(od::value v) {
        Scalar s;
        if (!readScalar(v, s)) return std::nullopt;
        return s;
    }

    // False when the text is not JSON there.
    static bool readScalar(od::value v, Scalar& s) {
        od::json_type type;
        if (v.type().get(type) != simdjson::SUCCESS) return false;
        s.truth = false;
        s.number = 0;
        s.text = {};
        switch (type) {
        case od::json_type::number:
            // Negative, fractional and huge numbers are no address or count;
            // whether they are JSON is for the walk over the text to say.
            s.type = v.get_uint64().get(s.number) == simdjson::SUCCESS ? Scalar::Type::Unsigned : Scalar::Type::OtherNumber;
            return true;
        case od::json_type::string:
            s.type = Scalar::Type::String;
            return v.get_string().get(s.text) == simdjson::SUCCESS;
        case od::json_type::boolean:
            s.type = Scalar::Type::Boolean;
            return v.get_bool().get(s.truth) == simdjson::SUCCESS;
        case od::json_type::null: {
            s.type = Scalar::Type::Null;
            bool isNull = false;
            return v.is_null().get(isNull) == simdjson::SUCCESS && isNull;
        }
        default:
            s.type = Scalar::Type::Container;  // skipped by the walk of its object
            return true;
        }
    }

    std::uint32_t number(const Scalar& j, const Field& where, std::uint32_t max) {
        if (!j.isUnsigned() || j.number > max) {
            fail(where.str() + " must be a whole number from 0 to " + std::to_string(max));
            return 0;
        }
        return static_cast<std::uint32_t>(j.number);
    }
    std::uint32_t number(od::value v, const Field& where, std::uint32_t max) {
        auto s = scalar(v);
        if (!s) {
            notJson(where);
            return 0;
        }
        return number(*s, where, max);
    }

    bool boolean(const Scalar& j, const Field& where) {
        if (!j.isBoolean()) {
            fail(where.str() + " must be true or false");
            return false;
        }
        return j.truth;
    }
    bool boolean(od::value v, const Field& where) {
        auto s = scalar(v);
        if (!s) return notJson(where);
        return boolean(*s, where);
    }

    std::string text(const Scalar& j, const Field& where, std::size_t width) {
        if (!j.isString()) {
            fail(where.str() + " must be a string");
            return {};
        }
        std::string value(j.text);
        if (auto problem = textProblem(where.str(), value, width)) fail(*problem);
        return value;
    }

    // Calls `each(value)` for every element of the array `j`.
    template <typename Each>
    bool array(od::value j, const Field& where, Each&& each) {
        od::array a;
        if (j.get_array().get(a) != simdjson::SUCCESS) {
            fail(where.str() + " must be an array");
            return false;
        }
        return elements(a, where, each);
    }
    template <typename Each>
    bool elements(od::array& a, const Field& where, Each&& each) {
        for (auto element : a) {
            od::value v;
            if (std::move(element).get(v) != simdjson::SUCCESS) return notJson(where);
            each(v);
            if (failed()) return false;
        }
        return true;
    }

private:
    std::string problem_;
    CartridgeReading reading_;
};

void readIdentity(Reader& r, od::value j, Identity& identity) {
    const Field where{"identity"};
    Found<5> found;
    if (!r.scalars(j, where, {"vendor", "product", "revision", "serial", "barcodeReader"}, found)) return;
    const Scalar* vendor = found[0];
    const Scalar* product = found[1];
    const Scalar* revision = found[2];
    const Scalar* serial = found[3];
    const Scalar* barcodeReader = found[4];
    if (vendor) identity.vendor = r.text(*vendor, where / ".vendor", 8);
    if (product) identity.product = r.text(*product, where / ".product", 16);
    if (revision) identity.revision = r.text(*revision, where / ".revision", 4);
    if (serial) identity.serial = r.text(*serial, where / ".serial", 32);
    if (barcodeReader) identity.barcodeReader = r.boolean(*barcodeReader, where / ".barcodeReader");
}

void readLayout(Reader& r, od::value j, Layout& layout) {
    for (ElementKind kind : kAllKinds) layout.of(kind) = Range{0, 0};
    r.object(j, Field{"layout"}, {"transport", "slot", "ieport", "drive"}, [&](std::size_t index, od::value v) {
        const ElementKind kind = kAllKinds[index];
        const std::string name = "layout." + std::string(kindName(kind));
        const Field where{name};
        Found<2> found;
        if (!r.scalars(v, where, {"first", "count"}, found)) return;
        Range& out = layout.of(kind);
        if (found[0]) out.first = static_cast<std::uint16_t>(r.number(*found[0], where / ".first", 0xFFFF));
        if (found[1]) out.count = static_cast<std::uint16_t>(r.number(*found[1], where / ".count", 0xFFFF));
    });
    if (r.failed()) return;
    if (auto problem = layoutProblem(layout)) r.fail(*problem);
}

void readCapabilities(Reader& r, od::value j, const Field& where, std::array<std::uint8_t, 4>& out) {
    std::size_t i = 0;
    const bool read = r.array(j, where, [&](od::value byte) {
        if (i < out.size()) out[i] = static_cast<std::uint8_t>(r.number(byte, where[i], 0xFF));
        ++i;
    });
    if (read && i != out.size()) r.fail(where.str() + " must hold four bytes: from transport, slot, ieport and drive");
}

void readDrives(Reader& r, od::array& j, LibraryState& state) {
    const Field drives{"drives"};
    std::size_t i = 0;
    std::vector<DriveIdentity> read;
    const bool ok = r.elements(j, drives, [&](od::value item) {
        const Field where = drives[i++];
        Found<4> found;
        if (!r.scalars(item, where, {"vendor", "product", "serial", "dvcid"}, found)) return;
        const Scalar* vendor = found[0];
        const Scalar* product = found[1];
        const Scalar* serial = found[2];
        const Scalar* dvcid = found[3];
        DriveIdentity drive{"", "", "", true};
        if (vendor) drive.vendor = r.text(*vendor, where / ".vendor", 8);
        if (product) drive.product = r.text(*product, where / ".product", 16);
        if (serial) drive.serial = r.text(*serial, where / ".serial", 12);
        if (dvcid) drive.dvcid = r.boolean(*dvcid, where / ".dvcid");
        if (!r.failed() && drive.serial.size() != 10 && drive.serial.size() != 12) {
            r.fail(where.str() + ".serial must be 10 or 12 characters long");
        }
        // A list longer than the layout is refused below by its length.
        if (read.size() <= state.layout.drive.count) read.push_back(std::move(drive));
    });
    if (!ok) return;
    if (i != state.layout.drive.count) {
        r.fail("drives lists " + std::to_string(i) + " drives but the layout has " +
               std::to_string(state.layout.drive.count));
        return;
    }
    state.drives = std::move(read);
}

// An address field that must name an element (of one kind, when given).
std::optional<Where> readElementAddress(Reader& r, const Scalar& j, const Field& where, const LibraryState& state,
                                        std::optional<ElementKind> kind = std::nullopt) {
    const auto address = static_cast<std::uint16_t>(r.number(j, where, 0xFFFF));
    if (r.failed()) return std::nullopt;
    auto at = state.find(address);
    if (!at || (kind && at->kind != *kind)) {
        r.fail(where.str() + " " + std::to_string(address) + " is not the address of " +
               (kind ? "an " + std::string(kindName(*kind)) + " element" : std::string("an element")));
        return std::nullopt;
    }
    return at;
}

// The "at" of an entry that puts something (`flag`) into one element, at most once.
std::optional<Where> readPlace(Reader& r, const Scalar* at, const Field& where, LibraryState& state,
                               bool Cell::*flag, const char* what) {
    if (!at) {
        r.fail(where.str() + " has no \"at\" address");
        return std::nullopt;
    }
    auto place = readElementAddress(r, *at, where / ".at", state);
    if (!place) return std::nullopt;
    if (state.cell(*place).*flag) {
        r.fail(where.str() + " is a second " + what + " at address " + std::to_string(state.address(*place)));
        return std::nullopt;
    }
    state.cell(*place).*flag = true;
    return place;
}

// The labels read, each by the place of the cell that holds it, which stays
// where it is: the cell vectors are not resized while reading. They are
// checked for repeats once the walk is over, all at once: put one after
// another into an open table of 4-byte entries (16 bits of a label's hash
// and its place), the entry of a label eight ahead asked for from memory
// meanwhile. One at a time during the walk, each waited on memory for its
// entry, a tenth of the reading. A label is kept as 8 bytes (its cell and
// its cartridge), not as a view and a hash: a library of 65,535 cartridges
// reads them all while the state file and its parser are still held.
class LabelSet {
public:
    LabelSet(const LibraryState& state, std::size_t most) : state_(state) {
        places_.reserve(most);
        cartridges_.reserve(most);
    }

    // Never given an empty label, nor more than kMaxElements labels.
    void add(Where where, std::size_t cartridge) {
        places_.push_back(static_cast<std::uint32_t>(kindIndex(where.kind) << 16 | where.index));
        cartridges_.push_back(static_cast<std::uint32_t>(cartridge));
    }

    struct Repeat {
        std::size_t cartridge;
        std::string_view label;
    };
    // The first label, in the order added, that an earlier one has already.
    std::optional<Repeat> firstRepeat() const {
        const std::size_t count = places_.size();
        std::vector<Slot> slots(std::bit_ceil(2 * count + 1));
        const std::size_t mask = slots.size() - 1;
        constexpr std::size_t kAhead = 8;
        // The hashes of the labels from k to k + kAhead, each made once.
        std::array<std::uint64_t, 2 * kAhead> ahead{};
        for (std::size_t k = 0; k < kAhead && k < count; ++k) ahead[k % ahead.size()] = hashOf(labelAt(k));
        for (std::size_t k = 0; k < count; ++k) {
            if (k + kAhead < count) {
                const std::uint64_t next = hashOf(labelAt(k + kAhead));
                ahead[(k + kAhead) % ahead.size()] = next;
                __builtin_prefetch(&slots[next & mask], 1);
            }
            const std::uint64_t hash = ahead[k % ahead.size()];
            const auto tag = static_cast<std::uint16_t>(hash >> 48);
            const std::string_view label = labelAt(k);
            for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
                Slot& slot = slots[i];
                if (slot.place == 0) {
                    slot = Slot{tag, static_cast<std::uint16_t>(k + 1)};
                    break;
                }
                if (slot.tag == tag && labelAt(slot.place - 1u) == label) return Repeat{cartridges_[k], label};
            }
        }
        return std::nullopt;
    }

private:
    struct Slot {
        std::uint16_t tag = 0;
        std::uint16_t place = 0;  // 1 + the label's index; 0: free
    };

    std::string_view labelAt(std::size_t k) const {
        const std::uint32_t place = places_[k];
        return state_.labelOf(state_.cells[place >> 16][place & 0xFFFF]);
    }

    // A multiply-and-fold hash of the label's bytes, eight at a time: labels
    // are at most 32 bytes.
    static std::uint64_t hashOf(std::string_view label) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ label.size();
        std::size_t i = 0;
        for (; i + 8 <= label.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, label.data() + i, 8);
            h = (h ^ word) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        h = (h ^ tail(label.data() + i, label.size() - i)) * 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 29);
    }

    // The last N (< 8) bytes as a little-endian number, read in at most two
    // overlapping loads: a copy of N bytes into a word read back whole would
    // wait for the copy's stores at every label.
    static std::uint64_t tail(const char* at, std::size_t n) {
        if (n >= 4) {
            std::uint32_t low, high;
            std::memcpy(&low, at, 4);
            std::memcpy(&high, at + n - 4, 4);
            return low | std::uint64_t{high} << (8 * (n - 4));
        }
        if (n == 0) return 0;
        const auto byte = [at](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(at[k])} << (8 * k); };
        return byte(0) | byte(n / 2) | byte(n - 1);
    }

    const LibraryState& state_;
    std::vector<std::uint32_t> places_;  // kind index << 16 | element index
    std::vector<std::uint32_t> cartridges_;
};

// A cartridge read by every rule, each problem named.
void readCartridge(Reader& r, od::object& o, std::size_t index, LibraryState& state, LabelSet& labels) {
    const Field where = Field{"cartridges"}[index];
    Found<5> found;
    if (!r.scalarsOf(o, where, {"at", "label", "source", "inverted", "imported"}, found)) return;
    const Scalar* at = found[0];
    const Scalar* labelValue = found[1];
    const Scalar* sourceValue = found[2];
    const Scalar* invertedValue = found[3];
    const Scalar* importedValue = found[4];
    auto place = readPlace(r, at, where, state, &Cell::full, "cartridge");
    if (!place) return;
    Cell& cell = state.cell(*place);
    if (labelValue) {
        if (!labelValue->isString()) {
            r.fail(where.str() + ".label must be a string");
            return;
        }
        const std::string_view label = labelValue->text;
        if (auto problem = labelProblem(label)) {
            r.fail(where.str() + "." + *problem);
            return;
        }
        state.setLabel(cell, label);
        if (!label.empty()) labels.add(*place, index);
    }
    if (sourceValue) {
        auto source = readElementAddress(r, *sourceValue, where / ".source", state);
        if (!source) return;
        if (source->kind != ElementKind::Slot && source->kind != ElementKind::IePort) {
            r.fail(where.str() + ".source must be a slot or an ieport: a cartridge's source is the storage "
                                 "element it last left");
            return;
        }
        cell.hasSource = true;
        cell.source = state.address(*source);
    }
    if (invertedValue) cell.inverted = r.boolean(*invertedValue, where / ".inverted");
    if (importedValue) {
        cell.imported = r.boolean(*importedValue, where / ".imported");
        if (cell.imported && place->kind != ElementKind::IePort) r.fail(where.str() + ".imported is only for ieports");
    }
}

// The bytes of a string as written, when it has no escape to undo; nothing
// for one that has (it is read again by the rules, and unescaped once).
std::optional<std::string_view> plainString(od::value v) {
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw) != simdjson::SUCCESS) return std::nullopt;
    const char* start = raw.raw();
    // The text has been checked whole: every string ends at a quote.
    const char* end = start;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '\\') return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

// The cartridge as chgr writes it, {"at": A, "label": L, "source": S} with
// the label and the source optional, taken without the machinery that
// names each problem: false, with nothing taken, for anything else or
// anything wrong, which the rules then read again from the start. A string
// is never unescaped here, so that nothing is unescaped twice.
bool takeCommonCartridge(od::object& o, std::size_t index, LibraryState& state, LabelSet& labels) {
    constexpr unsigned kAt = 1, kLabel = 2, kSource = 4;
    unsigned seen = 0;
    std::uint64_t at = 0, source = 0;
    std::string_view label;
    for (auto member : o) {
        od::field field;
        if (std::move(member).get(field) != simdjson::SUCCESS) return false;
        const char* key = field.key().raw();
        if (rawKeyIs(key, "at") && !(seen & kAt)) {
            if (field.value().get_uint64().get(at) != simdjson::SUCCESS) return false;
            seen |= kAt;
        } else if (rawKeyIs(key, "label") && !(seen & kLabel)) {
            auto text = plainString(field.value());
            if (!text) return false;
            label = *text;
            seen |= kLabel;
        } else if (rawKeyIs(key, "source") && !(seen & kSource)) {
            if (field.value().get_uint64().get(source) != simdjson::SUCCESS) return false;
            seen |= kSource;
        } else {
            return false;
        }
    }
    if (!(seen & kAt) || at > 0xFFFF) return false;
    const auto place = state.find(static_cast<std::uint16_t>(at));
    if (!place || state.cell(*place).full) return false;
    if ((seen & kLabel) && (label.size() > kMaxLabelLength || !printableAscii(label))) return false;
    std::optional<Where> from;
    if (seen & kSource) {
        if (source > 0xFFFF) return false;
        from = state.find(static_cast<std::uint16_t>(source));
        if (!from || (from->kind != ElementKind::Slot && from->kind != ElementKind::IePort)) return false;
    }
    Cell& cell = state.cell(*place);
    cell.full = true;
    if (seen & kLabel) {
        state.setLabel(cell, label);
        if (!label.empty()) labels.add(*place, index);
    }
    if (from) {
        cell.hasSource = true;
        cell.source = state.address(*from);
    }
    return true;
}

void readCartridges(Reader& r, od::array& j, LibraryState& state) {
    std::size_t elements = 0;
    for (const auto& cells : state.cells) elements += cells.size();
    // Room for a label of half a tag on every element, taken from memory only
    // as far as the labels read reach; longer labels grow it. Reserved before
    // the label check's lists, which so end up above it, at the top of the
    // heap: freed after the walk, they go back to the system before the
    // inventory takes the most memory of the run.
    state.labelBytes.reserve(elements * kMaxLabelLength / 2);
    // More cartridges than elements fail at a second cartridge in one place.
    LabelSet labels(state, elements);
    std::size_t i = 0;
    // A library holds up to 65,535 cartridges: each is taken in the form chgr
    // writes when it has it, by every rule otherwise.
    r.elements(j, Field{"cartridges"}, [&](od::value item) {
        const std::size_t index = i++;
        od::object o;
        if (!r.objectOf(item, Field{"cartridges"}[index], o)) return;
        if (r.cartridgeReading() == CartridgeReading::CommonFormFirst) {
            if (takeCommonCartridge(o, index, state, labels)) return;
            bool any = false;
            if (o.reset().get(any) != simdjson::SUCCESS) {
                r.notJson(Field{"cartridges"}[index]);
                return;
            }
        }
        readCartridge(r, o, index, state, labels);
    });
    // A label read before the walk stopped (or at its end) came before
    // whatever stopped it: a repeat is the first problem.
    if (auto repeat = labels.firstRepeat()) {
        r.failInstead(Field{"cartridges"}[repeat->cartridge].str() + ".label " + base::shownText(repeat->label, '"') +
                      " is already on another cartridge");
    }
}

void readExceptions(Reader& r, od::array& j, LibraryState& state) {
    const Field exceptions{"exceptions"};
    std::size_t i = 0;
    r.elements(j, exceptions, [&](od::value item) {
        const Field where = exceptions[i++];
        Found<3> found;
        if (!r.scalars(item, where, {"at", "asc", "ascq"}, found)) return;
        auto place = readPlace(r, found[0], where, state, &Cell::except, "exception");
        if (!place) return;
        Cell& cell = state.cell(*place);
        if (found[1]) cell.asc = static_cast<std::uint8_t>(r.number(*found[1], where / ".asc", 0xFF));
        if (found[2]) cell.ascq = static_cast<std::uint8_t>(r.number(*found[2], where / ".ascq", 0xFF));
    });
}

void readAddressList(Reader& r, od::array& j, const Field& where, LibraryState& state,
                     std::optional<ElementKind> kind, bool Cell::*flag, bool value) {
    std::size_t i = 0;
    r.elements(j, where, [&](od::value item) {
        auto address = Reader::scalar(item);
        if (!address) {
            r.notJson(where);
            return;
        }
        auto place = readElementAddress(r, *address, where[i++], state, kind);
        if (place) state.cell(*place).*flag = value;
    });
}

void readAttentions(Reader& r, od::array& j, LibraryState& state) {
    const Field attentions{"attentions"};
    std::size_t i = 0;
    r.elements(j, attentions, [&](od::value item) {
        if (i == kMaxAttentions) {
            r.fail("attentions holds more than " + std::to_string(kMaxAttentions) + " entries");
            return;
        }
        const Field where = attentions[i++];
        Found<2> found;
        if (!r.scalars(item, where, {"asc", "ascq"}, found)) return;
        Attention a;
        if (found[0]) a.asc = static_cast<std::uint8_t>(r.number(*found[0], where / ".asc", 0xFF));
        if (found[1]) a.ascq = static_cast<std::uint8_t>(r.number(*found[1], where / ".ascq", 0xFF));
        state.attentions.push_back(a);
    });
}

void readFaults(Reader& r, od::array& j, LibraryState& state) {
    const Field faults{"faults"};
    std::size_t i = 0;
    r.elements(j, faults, [&](od::value item) {
        if (i == kMaxFaults) {
            r.fail("faults holds more than " + std::to_string(kMaxFaults) + " rules");
            return;
        }
        const std::string where = faults[i++].str();
        auto text = Reader::scalar(item);
        if (!text) {
            r.notJson(Field{where});
            return;
        }
        if (!text->isString()) {
            r.fail(where + " must be a string such as \"refuse-dvcid\"");
            return;
        }
        auto rule = parseFaultRule(text->text);
        if (!rule) {
            r.fail(where + ": " + rule.error().message);
            return;
        }
        state.faults.push_back(rule.value());
    });
}

// The document's keys, by their place in this list.
enum Member : std::size_t {
    kVersion, kIdentity, kRotate, kStorage, kMove, kExchange, kLayout, kDrives, kPrevent, kOpenPorts, kInaccessible,
    kExceptions, kAttentions, kFaults, kCartridges
};
constexpr std::array<std::string_view, 15> kMembers{
    "version", "identity", "rotate", "storage", "move", "exchange", "layout", "drives", "prevent", "openPorts",
    "inaccessible", "exceptions", "attentions", "faults", "cartridges"};

// The arrays that name elements, and so need the layout.
void readElementArray(Reader& r, Member member, od::array& a, LibraryState& state) {
    switch (member) {
    case kDrives: return readDrives(r, a, state);
    case kOpenPorts: return readAddressList(r, a, Field{"openPorts"}, state, ElementKind::IePort, &Cell::open, true);
    case kInaccessible:
        return readAddressList(r, a, Field{"inaccessible"}, state, std::nullopt, &Cell::accessible, false);
    case kExceptions: return readExceptions(r, a, state);
    case kAttentions: return readAttentions(r, a, state);
    case kFaults: return readFaults(r, a, state);
    case kCartridges: return readCartridges(r, a, state);
    default: return;
    }
}

void useLayout(LibraryState& state) {
    for (ElementKind kind : kAllKinds) state.cells[kindIndex(kind)].assign(state.layout.of(kind).count, Cell{});
    // Drives without a listed identifier get the default ones.
    for (std::size_t i = 0; i < state.layout.drive.count; ++i) state.drives.push_back(defaultDrive(i));
}

// An array that came before the layout, kept as its text: read once the
// layout is known, with the same parser (the document is done with by then).
struct Deferred {
    Member member;
    std::string_view text;
};

void readDocument(Reader& r, od::parser& parser, od::document& doc, const json::Text& text, LibraryState& state) {
    const Field document{"the document"};
    od::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) {
        r.fail("the document must be an object");
        return;
    }
    bool haveLayout = false;
    std::vector<Deferred> deferred;
    r.membersOf(root, document, kMembers, [&](std::size_t index, od::value v) {
        const auto member = static_cast<Member>(index);
        switch (member) {
        case kVersion:
            if (auto s = Reader::scalar(v); !s || !s->isUnsigned() || s->number != kStateFormatVersion) {
                r.fail("version must be 1, the only state file format this build reads");
            }
            return;
        case kIdentity: return readIdentity(r, v, state.identity);
        case kRotate: state.rotate = r.boolean(v, Field{"rotate"}); return;
        case kStorage: state.storage = static_cast<std::uint8_t>(r.number(v, Field{"storage"}, 0x0F)); return;
        case kMove: return readCapabilities(r, v, Field{"move"}, state.moveFrom);
        case kExchange: return readCapabilities(r, v, Field{"exchange"}, state.exchangeFrom);
        case kLayout:
            readLayout(r, v, state.layout);
            if (r.failed()) return;
            useLayout(state);
            haveLayout = true;
            return;
        case kPrevent: state.prevent = r.boolean(v, Field{"prevent"}); return;
        default: break;
        }
        od::array a;
        if (v.get_array().get(a) != simdjson::SUCCESS) {
            r.fail(std::string(kMembers[index]) + " must be an array");
            return;
        }
        if (haveLayout) return readElementArray(r, member, a, state);
        std::string_view raw;
        if (a.raw_json().get(raw) != simdjson::SUCCESS) {
            r.notJson(Field{kMembers[index]});
            return;
        }
        deferred.push_back(Deferred{member, raw});
    });
    if (r.failed()) return;
    if (const char* after = nullptr; doc.current_location().get(after) == simdjson::SUCCESS) {
        r.fail(json::notJson(simdjson::TRAILING_CONTENT, text, after));
        return;
    }
    if (!haveLayout) {
        r.fail("there is no \"layout\" of element addresses");
        return;
    }
    for (const Deferred& d : deferred) {
        od::document part;
        od::array a;
        if (json::iterate(parser, text.part(d.text)).get(part) != simdjson::SUCCESS || part.get_array().get(a) != simdjson::SUCCESS) {
            r.notJson(Field{kMembers[d.member]});
            return;
        }
        readElementArray(r, d.member, a, state);
        if (r.failed()) return;
    }
}
}  // namespace

base::Result<LibraryState> parseState(const json::Text& text, CartridgeReading reading) {
    od::parser parser;
    od::document doc;
    if (auto error = json::iterate(parser, text.document()).get(doc)) return base::Error{json::notJson(error, text)};
    LibraryState state;
    Reader reader(reading);
    readDocument(reader, parser, doc, text, state);
    if (!reader.failed()) return state;
    // A text that is not JSON, or breaks the rules of its JSON, is refused as
    // such wherever it goes wrong, ahead of what its values would mean.
    if (auto problem = json::problem(parser, text)) return base::Error{*problem};
    return base::Error{reader.problem()};
}

base::Result<LibraryState> parseState(std::string_view text, CartridgeReading reading) {
    return parseState(json::Text(text), reading);
}

namespace {

base::Result<LibraryState> readStateFile(const std::filesystem::path& path) {
    const std::string name = shownPath(path);  // for messages
    // Not blocking: a FIFO named by mistake would wait for a writer for ever;
    // it is refused below as not a regular file. Reads of a regular file do
    // not depend on the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::Error{name + ": cannot be read: " + systemError(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return base::Error{name + ": cannot be read: " + systemError(error)};
    }
    auto tooLarge = [&](std::uint64_t bytes) {
        return base::Error{name + ": is larger than any library's state file (" + std::to_string(bytes) +
                           " bytes, the most is " + std::to_string(kMaxStateFileBytes) + "); name the right file"};
    };
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return base::Error{name + ": is not a regular file; name a library's state file"};
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxStateFileBytes) {
        ::close(fd);
        return tooLarge(static_cast<std::uint64_t>(info.st_size));
    }
    std::string text;
    text.reserve(json::Text::room(static_cast<std::size_t>(info.st_size)));
    char buffer[1 << 16];
    int error = 0;
    while (text.size() <= kMaxStateFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error != 0) return base::Error{name + ": cannot be read: " + systemError(error)};
    if (text.size() > kMaxStateFileBytes) return tooLarge(text.size());  // it grew while read
    auto state = parseState(json::Text(std::move(text)));
    if (!state) return base::Error{name + ": " + state.error().message + "; fix the file or move it away"};
    return state;
}

}  // namespace

base::Result<LibraryState> loadStateFile(const std::filesystem::path& path) {
    // Whatever a file holds, a failed allocation while reading it is one
    // line, not the end of the program.
    try {
        return readStateFile(path);
    } catch (const std::bad_alloc&) {
        return base::Error{shownPath(path) + ": " + std::string(kOutOfMemoryWhileReading)};
    }
}

}  // namespace sim
