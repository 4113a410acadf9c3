// The state file: a JSON document read strictly (unknown keys, wrong types and
// inconsistent contents are refused with one line), written by replacing the
// whole file atomically, and guarded by a lock file beside it.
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
#include <nlohmann/json.hpp>
#include <thread>
#include <functional>

#include "json_tape.h"
#include "model.h"

namespace sim {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kFormatVersion = 1;
constexpr std::size_t kMaxStateFileBytes = 256u << 20;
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

// Walks the document and keeps the first problem found.
class Reader {
public:
    bool failed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }
    void fail(std::string message) {
        if (problem_.empty()) problem_ = std::move(message);
    }

    // Checks that `j` is an object of no other keys than `keys`; `found`, when
    // given, gets each key's value at the key's place in `keys`, in one pass.
    bool object(jsontape::Value j, const Field& where, std::initializer_list<std::string_view> keys,
                std::span<std::optional<jsontape::Value>> found = {}) {
        if (!j.isObject()) {
            fail(where.str() + " must be an object");
            return false;
        }
        std::optional<std::string_view> unknown;
        for (const jsontape::Member& member : j.members()) {
            auto known = std::find(keys.begin(), keys.end(), member.key);
            if (known != keys.end()) {
                // Of one key given twice the last counts.
                if (!found.empty()) found[static_cast<std::size_t>(known - keys.begin())] = member.value;
                continue;
            }
            // Of several, the first in name order, whatever order the file has them in.
            if (!unknown || member.key < *unknown) unknown = member.key;
        }
        if (unknown) {
            fail(where.str() + " has an unknown key " + host::shownText(*unknown, '"'));
            return false;
        }
        return true;
    }

    bool array(jsontape::Value j, const Field& where) {
        if (!j.isArray()) fail(where.str() + " must be an array");
        return !failed();
    }

    std::uint32_t number(jsontape::Value j, const Field& where, std::uint32_t max) {
        if (!j.isUnsigned() || j.number() > max) {
            fail(where.str() + " must be a whole number from 0 to " + std::to_string(max));
            return 0;
        }
        return static_cast<std::uint32_t>(j.number());
    }

    bool boolean(jsontape::Value j, const Field& where) {
        if (!j.isBoolean()) {
            fail(where.str() + " must be true or false");
            return false;
        }
        return j.truth();
    }

    std::string text(jsontape::Value j, const Field& where, std::size_t width) {
        if (!j.isString()) {
            fail(where.str() + " must be a string");
            return {};
        }
        std::string value(j.string());
        if (auto problem = textProblem(where.str(), value, width)) fail(*problem);
        return value;
    }

private:
    std::string problem_;
};

void readIdentity(Reader& r, jsontape::Value j, Identity& identity) {
    const Field where{"identity"};
    if (!r.object(j, where, {"vendor", "product", "revision", "serial", "barcodeReader"})) return;
    if (auto v = j.find("vendor")) identity.vendor = r.text(*v, where / ".vendor", 8);
    if (auto v = j.find("product")) identity.product = r.text(*v, where / ".product", 16);
    if (auto v = j.find("revision")) identity.revision = r.text(*v, where / ".revision", 4);
    if (auto v = j.find("serial")) identity.serial = r.text(*v, where / ".serial", 32);
    if (auto v = j.find("barcodeReader")) identity.barcodeReader = r.boolean(*v, where / ".barcodeReader");
}

void readLayout(Reader& r, jsontape::Value j, Layout& layout) {
    if (!r.object(j, Field{"layout"}, {"transport", "slot", "ieport", "drive"})) return;
    for (ElementKind kind : kAllKinds) {
        const std::string name = "layout." + std::string(kindName(kind));
        const Field where{name};
        auto range = j.find(kindName(kind));
        Range& out = layout.of(kind);
        out = Range{0, 0};
        if (!range || !r.object(*range, where, {"first", "count"})) continue;
        if (auto v = range->find("first")) out.first = static_cast<std::uint16_t>(r.number(*v, where / ".first", 0xFFFF));
        if (auto v = range->find("count")) out.count = static_cast<std::uint16_t>(r.number(*v, where / ".count", 0xFFFF));
    }
    if (r.failed()) return;
    if (auto problem = layoutProblem(layout)) r.fail(*problem);
}

void readCapabilities(Reader& r, jsontape::Value j, const Field& where, std::array<std::uint8_t, 4>& out) {
    if (!r.array(j, where)) return;
    if (j.size() != 4) {
        r.fail(where.str() + " must hold four bytes: from transport, slot, ieport and drive");
        return;
    }
    std::size_t i = 0;
    for (jsontape::Value byte : j.elements()) {
        out[i] = static_cast<std::uint8_t>(r.number(byte, where[i], 0xFF));
        ++i;
    }
}

void readDrives(Reader& r, jsontape::Value j, LibraryState& state) {
    if (!r.array(j, Field{"drives"})) return;
    if (j.size() != state.layout.drive.count) {
        r.fail("drives lists " + std::to_string(j.size()) + " drives but the layout has " +
               std::to_string(state.layout.drive.count));
        return;
    }
    state.drives.clear();
    std::size_t i = 0;
    for (jsontape::Value item : j.elements()) {
        if (r.failed()) return;
        const Field where = Field{"drives"}[i++];
        if (!r.object(item, where, {"vendor", "product", "serial", "dvcid"})) return;
        DriveIdentity drive{"", "", "", true};
        if (auto v = item.find("vendor")) drive.vendor = r.text(*v, where / ".vendor", 8);
        if (auto v = item.find("product")) drive.product = r.text(*v, where / ".product", 16);
        if (auto v = item.find("serial")) drive.serial = r.text(*v, where / ".serial", 12);
        if (auto v = item.find("dvcid")) drive.dvcid = r.boolean(*v, where / ".dvcid");
        if (!r.failed() && drive.serial.size() != 10 && drive.serial.size() != 12) {
            r.fail(where.str() + ".serial must be 10 or 12 characters long");
        }
        state.drives.push_back(std::move(drive));
    }
}

// An address field that must name an element (of one kind, when given).
std::optional<Where> readElementAddress(Reader& r, jsontape::Value j, const Field& where, const LibraryState& state,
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
std::optional<Where> readPlace(Reader& r, std::optional<jsontape::Value> at, const Field& where, LibraryState& state,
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

// The labels already read, as views of the cells' own copies, which stay
// where they are: the cell vectors are not resized while reading. An open
// table of views, since a library holds up to 65,535 labels and a heap node
// for each was a tenth of the reading.
class LabelSet {
public:
    explicit LabelSet(std::size_t most) : slots_(std::bit_ceil(2 * most + 1)) {}

    // False when the label is there already. Never given an empty label.
    bool insert(std::string_view label) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(label) & mask;; i = (i + 1) & mask) {
            if (slots_[i].empty()) {
                slots_[i] = label;
                return true;
            }
            if (slots_[i] == label) return false;
        }
    }

private:
    std::vector<std::string_view> slots_;
};

void readCartridges(Reader& r, jsontape::Value j, LibraryState& state) {
    if (!r.array(j, Field{"cartridges"})) return;
    std::size_t elements = 0;
    for (const auto& cells : state.cells) elements += cells.size();
    // More cartridges than elements fail at a second cartridge in one place.
    LabelSet labels(std::min(j.size(), elements));
    std::size_t i = 0;
    for (jsontape::Value item : j.elements()) {
        if (r.failed()) return;
        const Field where = Field{"cartridges"}[i++];
        // A library holds up to 65,535 of these: each is walked once.
        std::array<std::optional<jsontape::Value>, 5> found;
        if (!r.object(item, where, {"at", "label", "source", "inverted", "imported"}, found)) return;
        const auto& [at, labelValue, sourceValue, invertedValue, importedValue] = found;
        auto place = readPlace(r, at, where, state, &Cell::full, "cartridge");
        if (!place) return;
        Cell& cell = state.cell(*place);
        if (auto v = labelValue) {
            if (!v->isString()) {
                r.fail(where.str() + ".label must be a string");
                return;
            }
            const std::string_view label = v->string();
            if (auto problem = labelProblem(label)) {
                r.fail(where.str() + "." + *problem);
                return;
            }
            cell.setLabel(label);
            if (!label.empty() && !labels.insert(cell.labelText())) {
                r.fail(where.str() + ".label " + host::shownText(label, '"') + " is already on another cartridge");
                return;
            }
        }
        if (auto v = sourceValue) {
            auto source = readElementAddress(r, *v, where / ".source", state);
            if (!source) return;
            if (source->kind != ElementKind::Slot && source->kind != ElementKind::IePort) {
                r.fail(where.str() + ".source must be a slot or an ieport: a cartridge's source is the storage "
                                     "element it last left");
                return;
            }
            cell.hasSource = true;
            cell.source = state.address(*source);
        }
        if (auto v = invertedValue) cell.inverted = r.boolean(*v, where / ".inverted");
        if (auto v = importedValue) {
            cell.imported = r.boolean(*v, where / ".imported");
            if (cell.imported && place->kind != ElementKind::IePort) r.fail(where.str() + ".imported is only for ieports");
        }
    }
}

void readExceptions(Reader& r, jsontape::Value j, LibraryState& state) {
    if (!r.array(j, Field{"exceptions"})) return;
    std::size_t i = 0;
    for (jsontape::Value item : j.elements()) {
        if (r.failed()) return;
        const Field where = Field{"exceptions"}[i++];
        if (!r.object(item, where, {"at", "asc", "ascq"})) return;
        auto place = readPlace(r, item.find("at"), where, state, &Cell::except, "exception");
        if (!place) return;
        Cell& cell = state.cell(*place);
        if (auto v = item.find("asc")) cell.asc = static_cast<std::uint8_t>(r.number(*v, where / ".asc", 0xFF));
        if (auto v = item.find("ascq")) cell.ascq = static_cast<std::uint8_t>(r.number(*v, where / ".ascq", 0xFF));
    }
}

void readAddressList(Reader& r, jsontape::Value j, const Field& where, LibraryState& state,
                     std::optional<ElementKind> kind, bool Cell::*flag, bool value) {
    if (!r.array(j, where)) return;
    std::size_t i = 0;
    for (jsontape::Value item : j.elements()) {
        if (r.failed()) return;
        auto place = readElementAddress(r, item, where[i++], state, kind);
        if (place) state.cell(*place).*flag = value;
    }
}

void readAttentions(Reader& r, jsontape::Value j, LibraryState& state) {
    if (!r.array(j, Field{"attentions"})) return;
    if (j.size() > kMaxAttentions) {
        r.fail("attentions holds more than " + std::to_string(kMaxAttentions) + " entries");
        return;
    }
    std::size_t i = 0;
    for (jsontape::Value item : j.elements()) {
        if (r.failed()) return;
        const Field where = Field{"attentions"}[i++];
        if (!r.object(item, where, {"asc", "ascq"})) return;
        Attention a;
        if (auto v = item.find("asc")) a.asc = static_cast<std::uint8_t>(r.number(*v, where / ".asc", 0xFF));
        if (auto v = item.find("ascq")) a.ascq = static_cast<std::uint8_t>(r.number(*v, where / ".ascq", 0xFF));
        state.attentions.push_back(a);
    }
}

void readFaults(Reader& r, jsontape::Value j, LibraryState& state) {
    if (!r.array(j, Field{"faults"})) return;
    if (j.size() > kMaxFaults) {
        r.fail("faults holds more than " + std::to_string(kMaxFaults) + " rules");
        return;
    }
    std::size_t i = 0;
    for (jsontape::Value item : j.elements()) {
        if (r.failed()) return;
        const std::string where = Field{"faults"}[i++].str();
        if (!item.isString()) {
            r.fail(where + " must be a string such as \"refuse-dvcid\"");
            return;
        }
        auto rule = parseFaultRule(item.string());
        if (!rule) {
            r.fail(where + ": " + rule.error().message);
            return;
        }
        state.faults.push_back(rule.value());
    }
}

void readDocument(Reader& r, jsontape::Value doc, LibraryState& state) {
    if (!r.object(doc, Field{"the document"},
                  {"version", "identity", "rotate", "storage", "move", "exchange", "layout", "drives", "prevent",
                   "openPorts", "inaccessible", "exceptions", "attentions", "faults", "cartridges"})) {
        return;
    }
    if (auto v = doc.find("version"); v && (!v->isUnsigned() || v->number() != kFormatVersion)) {
        r.fail("version must be 1, the only state file format this build reads");
        return;
    }
    auto layout = doc.find("layout");
    if (!layout) {
        r.fail("there is no \"layout\" of element addresses");
        return;
    }
    readLayout(r, *layout, state.layout);
    if (r.failed()) return;
    for (ElementKind kind : kAllKinds) state.cells[kindIndex(kind)].assign(state.layout.of(kind).count, Cell{});
    // Drives without a listed identifier get the default ones.
    for (std::size_t i = 0; i < state.layout.drive.count; ++i) state.drives.push_back(defaultDrive(i));

    if (auto v = doc.find("identity")) readIdentity(r, *v, state.identity);
    if (auto v = doc.find("rotate")) state.rotate = r.boolean(*v, Field{"rotate"});
    if (auto v = doc.find("storage")) state.storage = static_cast<std::uint8_t>(r.number(*v, Field{"storage"}, 0x0F));
    if (auto v = doc.find("move")) readCapabilities(r, *v, Field{"move"}, state.moveFrom);
    if (auto v = doc.find("exchange")) readCapabilities(r, *v, Field{"exchange"}, state.exchangeFrom);
    if (auto v = doc.find("drives"); v && !r.failed()) readDrives(r, *v, state);
    if (auto v = doc.find("prevent"); v && !r.failed()) state.prevent = r.boolean(*v, Field{"prevent"});
    if (auto v = doc.find("openPorts"); v && !r.failed()) {
        readAddressList(r, *v, Field{"openPorts"}, state, ElementKind::IePort, &Cell::open, true);
    }
    if (auto v = doc.find("inaccessible"); v && !r.failed()) {
        readAddressList(r, *v, Field{"inaccessible"}, state, std::nullopt, &Cell::accessible, false);
    }
    if (auto v = doc.find("exceptions"); v && !r.failed()) readExceptions(r, *v, state);
    if (auto v = doc.find("attentions"); v && !r.failed()) readAttentions(r, *v, state);
    if (auto v = doc.find("faults"); v && !r.failed()) readFaults(r, *v, state);
    if (auto v = doc.find("cartridges"); v && !r.failed()) readCartridges(r, *v, state);
}

json rangeJson(const Range& range) { return json{{"first", range.first}, {"count", range.count}}; }

void appendArray(std::string& out, std::string_view key, const std::vector<json>& items) {
    out += "  \"";
    out += key;
    out += "\": [";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        out += items[i].dump();
    }
    out += items.empty() ? "]," : "\n  ],";
    out += "\n";
}

void appendNumber(std::string& out, std::uint32_t value) {
    char digits[12];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// A library can hold 65,535 cartridges and every change saves them all, so
// they are written straight into the text, one per line. Labels are
// printable ASCII (checked on the way in): only quote and backslash need escaping.
void appendCartridges(std::string& out, const LibraryState& s) {
    out += "  \"cartridges\": [";
    bool first = true;
    for (ElementKind kind : kAllKinds) {
        const auto& cells = s.cells[kindIndex(kind)];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            if (!c.full) continue;
            out += first ? "\n    {\"at\":" : ",\n    {\"at\":";
            first = false;
            appendNumber(out, s.address(Where{kind, i}));
            if (c.labelLength != 0) {
                out += ",\"label\":\"";
                for (char ch : c.labelText()) {
                    if (ch == '"' || ch == '\\') out += '\\';
                    out += ch;
                }
                out += '"';
            }
            if (c.hasSource) {
                out += ",\"source\":";
                appendNumber(out, c.source);
            }
            if (c.inverted) out += ",\"inverted\":true";
            if (c.imported) out += ",\"imported\":true";
            out += '}';
        }
    }
    out += first ? "]\n" : "\n  ]\n";
}

void appendValue(std::string& out, std::string_view key, const json& value) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value.dump();
    out += ",\n";
}

}  // namespace

host::Result<LibraryState> parseState(std::string_view text) {
    auto doc = jsontape::read(text);
    if (!doc) return doc.error();
    LibraryState state;
    Reader reader;
    readDocument(reader, doc.value().root(), state);
    if (reader.failed()) return host::Error{reader.problem()};
    return state;
}

std::string serializeState(const LibraryState& s) {
    std::string out = "{\n";
    appendValue(out, "version", kFormatVersion);
    appendValue(out, "identity",
                json{{"vendor", s.identity.vendor},
                     {"product", s.identity.product},
                     {"revision", s.identity.revision},
                     {"serial", s.identity.serial},
                     {"barcodeReader", s.identity.barcodeReader}});
    appendValue(out, "rotate", s.rotate);
    appendValue(out, "storage", s.storage);
    appendValue(out, "move", s.moveFrom);
    appendValue(out, "exchange", s.exchangeFrom);
    json layout = json::object();
    for (ElementKind kind : kAllKinds) layout[std::string(kindName(kind))] = rangeJson(s.layout.of(kind));
    appendValue(out, "layout", layout);
    std::vector<json> drives;
    for (const DriveIdentity& d : s.drives) {
        drives.push_back(json{{"vendor", d.vendor}, {"product", d.product}, {"serial", d.serial}, {"dvcid", d.dvcid}});
    }
    appendArray(out, "drives", drives);
    appendValue(out, "prevent", s.prevent);

    std::vector<json> openPorts, inaccessible, exceptions;
    for (ElementKind kind : kAllKinds) {
        const auto& cells = s.cells[kindIndex(kind)];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = cells[i];
            const std::uint16_t address = s.address(Where{kind, i});
            if (c.open) openPorts.push_back(address);
            if (!c.accessible) inaccessible.push_back(address);
            if (c.except) exceptions.push_back(json{{"at", address}, {"asc", c.asc}, {"ascq", c.ascq}});
        }
    }
    appendValue(out, "openPorts", openPorts);
    appendValue(out, "inaccessible", inaccessible);
    appendArray(out, "exceptions", exceptions);
    std::vector<json> attentions;
    for (const Attention& a : s.attentions) attentions.push_back(json{{"asc", a.asc}, {"ascq", a.ascq}});
    appendArray(out, "attentions", attentions);
    std::vector<json> faults;
    for (const FaultRule& f : s.faults) faults.push_back(formatFaultRule(f));
    appendArray(out, "faults", faults);
    appendCartridges(out, s);
    out += "}\n";
    return out;
}

host::Result<LibraryState> loadStateFile(const std::filesystem::path& path) {
    const std::string name = path.string();
    // Not blocking: a FIFO named by mistake would wait for a writer for ever;
    // it is refused below as not a regular file. Reads of a regular file do
    // not depend on the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return host::Error{name + ": cannot be read: " + systemError(errno)};
    struct stat info {};
    std::string text;
    bool readFailed = ::fstat(fd, &info) != 0;
    if (!readFailed && !S_ISREG(info.st_mode)) {
        ::close(fd);
        return host::Error{name + ": is not a regular file; name a library's state file"};
    }
    if (!readFailed && static_cast<std::size_t>(info.st_size) > kMaxStateFileBytes) {
        ::close(fd);
        return host::Error{name + ": is larger than any library's state file (" + std::to_string(info.st_size) +
                           " bytes); name the right file"};
    }
    if (!readFailed) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    while (!readFailed) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxStateFileBytes) readFailed = true;
    }
    const int error = errno;
    ::close(fd);
    if (readFailed) return host::Error{name + ": cannot be read: " + systemError(error)};
    auto state = parseState(text);
    if (!state) return host::Error{name + ": " + state.error().message + "; fix the file or move it away"};
    return state;
}

namespace {

bool deniedByTheFileSystem(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::string directoryProblem(int error) { return "directory not writable: " + systemError(error); }

host::Error notWritten(const std::string& name, const std::string& why) {
    return host::Error{"cannot write the library state " + name + " (" + why + ")"};
}


// The file's mode, owner and group, given to the file that replaces it.
struct Keep {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

std::optional<Keep> attributesOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Keep{info.st_mode & 07777, info.st_uid, info.st_gid};
}

// Eight random hex digits; when the kernel gives no random bytes, the
// process id and a clock, which O_EXCL makes safe all the same.
std::string uniqueSuffix() {
    std::uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
               static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", bits);
    return text;
}

// A new file beside the state file that nobody else has: O_EXCL refuses any
// name that exists, whatever it is, so nothing of anyone else's is opened,
// followed or later removed.
struct Temporary {
    int fd = -1;
    std::string name;
    int error = 0;
};

Temporary createTemporary(const std::string& name) {
    Temporary t;
    for (int attempt = 0; attempt < 32; ++attempt) {
        t.name = name + "." + uniqueSuffix() + ".tmp";
        t.fd = ::open(t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (t.fd >= 0) return t;
        t.error = errno;
        if (t.error != EEXIST) break;
    }
    return t;
}

// Owner and group as far as this user may give them (any group of its own;
// another owner only as root), then the mode, since a change of owner clears
// the set-id bits.
void giveAttributes(int fd, const Keep& keep) {
    if (::fchown(fd, keep.owner, keep.group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), keep.group);
    (void)::fchmod(fd, keep.mode);
}

bool writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

host::Result<void> writeStateFile(const std::filesystem::path& path, const LibraryState& state) {
    const std::string text = serializeState(state);
    const std::string name = path.string();
    const std::optional<Keep> keep = attributesOf(path);
    Temporary temporary = createTemporary(name);
    if (temporary.fd < 0) {
        const int error = temporary.error;
        return notWritten(name, deniedByTheFileSystem(error)
                                    ? directoryProblem(error)
                                    : "cannot create a temporary file beside it: " + systemError(error));
    }
    if (keep) giveAttributes(temporary.fd, *keep);
    bool ok = writeAll(temporary.fd, text) && ::fsync(temporary.fd) == 0;
    int error = errno;
    if (::close(temporary.fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.name.c_str(), name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.name.c_str());  // made above with O_EXCL: this run's own file
        return notWritten(name, systemError(error));
    }
    // The rename is durable once the directory is flushed too.
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

namespace {

// The name as given when no link is on its way, so that messages show it
// as the user wrote it; else the real file, which is what they must name.
std::filesystem::path shownName(const std::filesystem::path& name, std::filesystem::path real) {
    std::error_code failed;
    const auto absolute = std::filesystem::absolute(name, failed).lexically_normal();
    return !failed && absolute == real ? name : real;
}

}  // namespace

host::Result<std::filesystem::path> resolveStateFile(const std::filesystem::path& name) {
    struct stat link {};
    if (::lstat(name.c_str(), &link) == 0) {
        struct stat target {};
        if (S_ISLNK(link.st_mode) && ::stat(name.c_str(), &target) != 0) {
            const int error = errno;
            return host::Error{name.string() + ": is a symbolic link that leads nowhere (" + systemError(error) +
                               "); point it at a state file or remove it"};
        }
        std::error_code failed;
        auto real = std::filesystem::canonical(name, failed);
        if (failed) return host::Error{name.string() + ": cannot be resolved: " + failed.message()};
        return shownName(name, std::move(real));
    }
    // Not there yet: its directory may be reached through links all the same.
    std::filesystem::path directory = name.parent_path();
    if (directory.empty()) directory = ".";
    std::error_code failed;
    auto realDirectory = std::filesystem::canonical(directory, failed);
    if (failed) return name;  // the lock says what is wrong with the directory
    return shownName(name, realDirectory / name.filename());
}

std::optional<std::string> hardLinkProblem(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink <= 1) return std::nullopt;
    return path.string() + ": has " + std::to_string(info.st_nlink) +
           " hard links, and a save would replace it under this name only; keep one name (remove the other links "
           "or use a symbolic link)";
}

Lock::~Lock() {
    if (fd >= 0) ::close(fd);
}

Library::Model::~Model() = default;

host::Result<std::unique_ptr<Lock>> lockStateFile(const std::filesystem::path& path, std::uint32_t waitMilliseconds) {
    // A sibling file, because the state file itself is replaced by every save.
    const std::string lockName = path.string() + ".lock";
    auto lock = std::make_unique<Lock>();
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) directory = ".";
    lock->fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock->fd < 0) {
        const int error = errno;
        // Nobody can save into a directory this process cannot write, so a
        // reader needs no lock there.
        if (deniedByTheFileSystem(error)) {
            lock->unwritable = directoryProblem(error);
            return lock;
        }
        return host::Error{"cannot lock " + path.string() + ": cannot open " + lockName + ": " + systemError(error) +
                           "; check that the directory exists and is writable"};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    while (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return host::Error{"cannot lock " + lockName + ": " + systemError(errno)};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return host::Error{path.string() + ": is in use by another run (lock " + lockName +
                               " is held); try again when it has finished"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The lock file may be writable in a directory that is not: every save
    // makes a temporary file there.
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0 && deniedByTheFileSystem(errno)) {
        lock->unwritable = directoryProblem(errno);
    }
    return lock;
}

host::Result<void> Library::Model::save() {
    if (path.empty()) return {};
    host::Result<void> written = unwritable.empty() ? writeStateFile(path, state) : notWritten(path.string(), unwritable);
    if (!written) {
        broken = true;
        brokenReason = written.error().message;
        lastSaveError = written.error().message;
    }
    return written;
}

}  // namespace sim
