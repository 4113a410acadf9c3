// Opening and creating libraries, the operator's actions and the summaries.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <tuple>

#include "model.h"

namespace sim {

namespace {

// The library is the real file behind the name: every name of it (a
// symbolic link, a linked directory) takes the same lock and saves into the
// same file.
base::Result<std::unique_ptr<Library::Model>> lockedModel(const std::filesystem::path& name, OpenOptions options) {
    // The model is handed out only once the lock is held, and an early return drops it half
    // filled. The state is not read here; the caller fills it in afterwards, under the lock.
    auto file = resolveStateFile(name);
    if (!file) return file.error();
    auto model = std::make_unique<Library::Model>();
    model->name = name;
    model->path = std::move(file.value());
    model->powerOnPending = options.powerOnAttention;
    model->createMissing = options.createMissing;
    auto lock = lockStateFile(model->path, options);
    if (!lock) return lock.error();
    // Copied before the lock object is moved away, because lock.value() no longer points at it
    // after that. cannotCreate quotes this text as the reason.
    model->unwritable = lock.value()->unwritable;
    model->lock = std::move(lock.value());
    if (auto linked = hardLinkProblem(model->path)) return base::Error{*linked};
    return model;
}

base::Error cannotCreate(const Library::Model& model) {
    return base::Error{"cannot write the library state " + shownPath(model.path) + " (" + model.unwritable +
                       "); make the directory writable or keep the library elsewhere"};
}

// Only a name that is surely not there counts as missing; anything else is
// left to the reader, which says what is wrong with it.
bool pathExists(const std::filesystem::path& path) {
    // lstat does not follow a link, so a symbolic link whose target is gone still counts as
    // present. So does a name in a directory that may not be searched (EACCES), as the file could
    // be there.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The state file behind a locked model, or the default library where there
// is none yet.
base::Result<void> readState(Library::Model& model) {
    if (!pathExists(model.name)) {
        // A vanished file gets an error code of its own, so that a caller can tell it from an
        // unreadable one instead of silently getting a new library.
        if (!model.createMissing) {
            return base::Error{shownPath(model.name) + ": there is no state file there any more; put a simulated "
                                                       "library's state file back (chgr sim create makes one)",
                               kStateFileMissing};
        }
        if (!model.writable()) return cannotCreate(model);
        Shape fresh = defaultShape();
        fresh.identity.serial = newSerialNumber();
        model.state = buildState(fresh);
        return model.save();
    }
    // Taken before the read: a file replaced while it is read then differs
    // from the identity kept and is read again next time, never the reverse.
    model.file = fileIdentity(model.name);
    auto state = loadStateFile(model.name);
    if (!state) return state.error();
    model.state = std::move(state.value());
    return {};
}

// The mask keeps the result to four digits, so it fits in text with its terminator: 1000 gives
// "03E8".
std::string hex4(std::uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Source and orientation belong to the cartridge, so they count only in a full cell, and source is
// 0 whenever hasSource is false. Access, exception and open state describe the element itself and
// are copied as they are.
ElementView viewOf(const LibraryState& s, Where w) {
    const Cell& c = s.cell(w);
    ElementView v;
    v.kind = w.kind;
    v.address = s.address(w);
    v.full = c.full;
    v.label = std::string(s.labelOf(c));
    v.hasSource = c.full && c.hasSource;
    v.source = v.hasSource ? c.source : 0;
    v.inverted = c.full && c.inverted;
    v.accessible = c.accessible;
    v.except = c.except;
    v.asc = c.asc;
    v.ascq = c.ascq;
    v.open = c.open;
    return v;
}

// With 4 ports the last one is 3, and a library without ports refuses every number. The result is
// meant for s.cell(), which needs as many cells as the layout counts; buildState and changeLayout
// keep the two equal.
base::Result<Where> portAt(const LibraryState& s, std::size_t port) {
    if (port >= s.layout.iePort.count) {
        return base::Error{"import/export port " + std::to_string(port) + " does not exist; the library has " +
                           std::to_string(s.layout.iePort.count) + " (numbered from 0)"};
    }
    return Where{ElementKind::IePort, port};
}

}  // namespace

// Stops at the first problem, and the order matters: formatLabel gives an empty string for a
// malformed pattern, so labelPatternProblem must pass before any label is tried out. create and
// inMemory call this before buildState, which reports no problems itself.
base::Result<void> Library::validate(const Shape& shape) {
    if (auto problem = layoutProblem(shape.layout)) return base::Error{*problem};
    if (shape.fill > shape.layout.slot.count) {
        return base::Error{"cannot fill " + std::to_string(shape.fill) + " slots: the library has " +
                           std::to_string(shape.layout.slot.count)};
    }
    if (auto problem = labelPatternProblem(shape.labelPattern)) return base::Error{*problem};
    // With "TAPE%03d" and a fill of 1000 the label tried is "TAPE1000", one character longer than
    // the first one, "TAPE001".
    if (shape.fill != 0 && !shape.labelPattern.empty()) {
        // Labels grow with their number: the last one is the longest.
        if (auto problem = labelProblem(formatLabel(shape.labelPattern, shape.fill))) {
            return base::Error{"label pattern " + base::shownText(shape.labelPattern, '"') + ": the " + *problem};
        }
        // Labels are unique in a library: a pattern without a number gives
        // one label to every cartridge, and the next run would refuse the file.
        if (shape.fill > 1 && formatLabel(shape.labelPattern, 1) == formatLabel(shape.labelPattern, 2)) {
            return base::Error{"label pattern " + base::shownText(shape.labelPattern, '"') +
                               " gives every cartridge the same label; put %d in it (such as " +
                               base::shownText(shape.labelPattern + "%03d", '"') + ") or fill one slot"};
        }
    }
    for (auto [what, text, width] : {std::tuple{"vendor", &shape.identity.vendor, 8},
                                     std::tuple{"product", &shape.identity.product, 16},
                                     std::tuple{"revision", &shape.identity.revision, 4},
                                     std::tuple{"serial number", &shape.identity.serial, 32},
                                     std::tuple{"drive vendor", &shape.driveVendor, 8},
                                     std::tuple{"drive product", &shape.driveProduct, 16}}) {
        if (auto problem = textProblem(what, *text, static_cast<std::size_t>(width))) return base::Error{*problem};
    }
    return {};
}

// The lock comes before the read, so another run that takes the same lock cannot save between the
// two.
base::Result<std::unique_ptr<Library>> Library::open(const std::filesystem::path& stateFile, OpenOptions options) {
    auto model = lockedModel(stateFile, options);
    if (!model) return model.error();
    if (auto read = readState(*model.value()); !read) return read.error();
    return std::unique_ptr<Library>(new Library(std::move(model.value())));
}

// The state stays in memory and can still be looked at; relock decides later whether it still
// stands. A library in memory has no lock to give up.
void Library::unlock() {
    if (!model_->path.empty()) model_->lock.reset();
}

// Does nothing in memory or while the lock is held. Otherwise a new model is built beside the old
// one and replaces it only at the end, so a failure to lock or read leaves the old state as it
// was.
base::Result<void> Library::relock(OpenOptions options) {
    if (model_->path.empty() || model_->lock) return {};
    auto next = lockedModel(model_->name, options);
    if (!next) return next.error();
    Model& fresh = *next.value();
    // What another run saved in between is a new file; what was changed in
    // memory only, or not saved, is not in the file at all.
    const bool kept = fresh.path == model_->path && model_->file && !model_->broken && !model_->unsaved &&
                      fileIdentity(fresh.path) == model_->file;
    // Decided with the new lock held. The path is compared too, because the name may lead to
    // another file by now. The old state can be moved out because nothing after this can fail.
    if (kept) {
        fresh.state = std::move(model_->state);
        fresh.file = model_->file;
    } else if (auto read = readState(fresh); !read) {
        return read.error();
    }
    model_ = std::move(next.value());
    return {};
}

// The check for an existing file is made with the lock held, so two runs that take the same lock
// cannot both find the name free. A Library is returned only after its first save has succeeded.
base::Result<std::unique_ptr<Library>> Library::create(const std::filesystem::path& stateFile, const Shape& shape,
                                                       Overwrite overwrite, OpenOptions options) {
    if (auto valid = validate(shape); !valid) return base::Error{shownPath(stateFile) + ": " + valid.error().message};
    auto model = lockedModel(stateFile, options);
    if (!model) return model.error();
    if (overwrite == Overwrite::Refuse && pathExists(stateFile)) {
        return base::Error{shownPath(stateFile) + ": exists already; remove it or ask to replace it"};
    }
    if (!model.value()->writable()) return cannotCreate(*model.value());
    model.value()->state = buildState(shape);
    if (auto saved = model.value()->save(); !saved) return saved.error();
    return std::unique_ptr<Library>(new Library(std::move(model.value())));
}

// The path stays empty, which is what marks a library without a file: describe, unlock, relock and
// writable all test for it.
base::Result<std::unique_ptr<Library>> Library::inMemory(const Shape& shape, OpenOptions options) {
    if (auto valid = validate(shape); !valid) return valid.error();
    auto model = std::make_unique<Model>();
    model->state = buildState(shape);
    model->powerOnPending = options.powerOnAttention;
    return std::unique_ptr<Library>(new Library(std::move(model)));
}

Library::Library(std::unique_ptr<Model> model) : model_(std::move(model)) {}
Library::~Library() = default;

std::string Library::describe() const {
    return model_->path.empty() ? "sim:memory" : "sim:" + model_->name.string();
}

// All refusals come before the first change, so a refused import leaves the cell and the queued
// attentions as they were.
base::Result<void> Library::importCartridge(std::size_t port, std::string_view label) {
    if (model_->broken) return base::Error{model_->brokenReason};
    LibraryState& s = model_->state;
    auto at = portAt(s, port);
    if (!at) return at.error();
    if (auto problem = labelProblem(label)) return base::Error{*problem};
    Cell& cell = s.cell(at.value());
    if (cell.full) {
        return base::Error{"import/export port " + std::to_string(port) + " holds a cartridge already; export it first"};
    }
    // Cartridges without a label are exempt, so there may be several. The search covers every kind
    // of element, because the cartridge with the same label may sit in a drive or a transport.
    if (!label.empty()) {
        for (const auto& cells : s.cells) {
            for (const Cell& other : cells) {
                if (other.full && s.labelOf(other) == label) {
                    return base::Error{"a cartridge labelled " + std::string(label) +
                                       " is in the library already; labels are unique"};
                }
            }
        }
    }
    cell.full = true;
    s.setLabel(cell, label);
    cell.imported = true;
    // A cartridge from outside has no source element. A source left in the cell would show up in
    // viewOf now that the cell is full.
    cell.hasSource = false;
    cell.inverted = false;
    s.queueAttention(attentionOf(scsi::kImportExportAccessed));
    return model_->save();
}

base::Result<std::string> Library::exportCartridge(std::size_t port) {
    if (model_->broken) return base::Error{model_->brokenReason};
    LibraryState& s = model_->state;
    auto at = portAt(s, port);
    if (!at) return at.error();
    if (s.prevent) {
        return base::Error{"medium removal is prevented; the port stays locked until a host allows removal"};
    }
    Cell& cell = s.cell(at.value());
    if (!cell.full) return base::Error{"import/export port " + std::to_string(port) + " is empty"};
    // Copied before the cell is reset, since labelOf finds the text through the cell.
    std::string label(s.labelOf(cell));
    // Members not named here go back to their defaults, which drops what belonged to the cartridge
    // and keeps what belongs to the port. A new Cell member that describes the element has to be
    // added to this list.
    cell = Cell{.accessible = cell.accessible, .except = cell.except, .open = cell.open, .asc = cell.asc, .ascq = cell.ascq};
    s.queueAttention(attentionOf(scsi::kImportExportAccessed));
    if (auto saved = model_->save(); !saved) return saved.error();
    return label;
}

// The new state is prepared in a copy and swapped in whole, so a refusal leaves the current one
// untouched.
base::Result<void> Library::changeLayout(const Layout& layout) {
    if (model_->broken) return base::Error{model_->brokenReason};
    if (auto problem = layoutProblem(layout)) return base::Error{*problem};
    LibraryState& s = model_->state;
    // Elements keep their contents by type and position; one that goes away must be empty.
    for (ElementKind kind : kAllKinds) {
        const auto& cells = s.cells[kindIndex(kind)];
        // Looks only at the positions that are cut off: going from 10 slots to 8 checks indexes 8
        // and 9. Where the count grows, the loop does not run.
        for (std::size_t i = layout.of(kind).count; i < cells.size(); ++i) {
            if (cells[i].full) {
                return base::Error{"the " + std::string(kindName(kind)) + " at " + hex4(s.address(Where{kind, i})) +
                                   "h holds a cartridge but the new layout has no room for it; move it first"};
            }
        }
    }
    const Layout old = s.layout;
    // The copy takes the label bytes along, so the offsets in its cells stay right. Until the swap
    // s keeps the old layout, which the source lookup below relies on.
    LibraryState next = s;
    next.layout = layout;
    for (ElementKind kind : kAllKinds) next.cells[kindIndex(kind)].resize(layout.of(kind).count);
    next.drives.resize(layout.drive.count);
    // Drives that stay keep their identity. Growing from 2 to 3 gives only the new one a default,
    // with the serial "QDRV000003".
    for (std::size_t i = old.drive.count; i < layout.drive.count; ++i) {
        next.drives[i] = defaultDrive(i);
    }
    // Source addresses follow their element to its new address, or are forgotten.
    for (auto& cells : next.cells) {
        for (Cell& c : cells) {
            if (!c.full || !c.hasSource) continue;
            // The old layout turns the address into a kind and an index, and the new layout turns
            // those back into an address. If the slots move from 1000 to 2000, source 1003 is
            // index 3 and becomes 2003. A source that matches no element, or whose index is past
            // the new count, is forgotten.
            auto from = s.find(c.source);
            c.hasSource = from && from->index < layout.of(from->kind).count;
            c.source = c.hasSource ? static_cast<std::uint16_t>(layout.of(from->kind).first + from->index) : 0;
        }
    }
    next.queueAttention(attentionOf(scsi::kModeParametersChanged));
    std::swap(s, next);
    if (auto saved = model_->save(); !saved) {
        // next has held the old state since the first swap, so this restores it. broken was false
        // on entry, and clearing it lets later calls go on with the restored state.
        std::swap(s, next);
        model_->broken = false;
        return saved.error();
    }
    return {};
}

base::Result<void> Library::powerCycle() {
    if (model_->broken) return base::Error{model_->brokenReason};
    LibraryState& s = model_->state;
    // SPC: a power on ends a prevention of medium removal and replaces the
    // unit attentions queued before it with its own.
    s.prevent = false;
    s.attentions.clear();
    // The attention goes into the queue itself now; with the flag left set, pendingAttentions
    // would count the power on twice.
    model_->powerOnPending = false;
    s.queueAttention(attentionOf(scsi::kPowerOn));
    return model_->save();
}

base::Result<void> Library::addFault(const FaultRule& rule) {
    if (model_->broken) return base::Error{model_->brokenReason};
    model_->state.faults.push_back(rule);
    return model_->save();
}

base::Result<void> Library::clearFaults() {
    if (model_->broken) return base::Error{model_->brokenReason};
    model_->state.faults.clear();
    return model_->save();
}

std::vector<FaultRule> Library::faults() const { return model_->state.faults; }
const Layout& Library::layout() const { return model_->state.layout; }
const Identity& Library::identity() const { return model_->state.identity; }

std::vector<ElementView> Library::elements() const {
    const LibraryState& s = model_->state;
    std::vector<ElementView> views;
    for (ElementKind kind : kAllKinds) {
        for (std::size_t i = 0; i < s.cells[kindIndex(kind)].size(); ++i) views.push_back(viewOf(s, Where{kind, i}));
    }
    // The layout may place the kinds in any order, so the views are sorted after collecting.
    // layoutProblem refuses overlapping ranges, so no two addresses tie and the order is fixed.
    std::sort(views.begin(), views.end(), [](const ElementView& a, const ElementView& b) { return a.address < b.address; });
    return views;
}

// An address outside the layout gives a default view, not an error.
ElementView Library::element(std::uint16_t address) const {
    auto at = model_->state.find(address);
    return at ? viewOf(model_->state, *at) : ElementView{};
}

bool Library::removalPrevented() const { return model_->state.prevent; }

// A power on counts before it is queued: two queued attentions and a pending power on give 3.
std::size_t Library::pendingAttentions() const {
    return model_->state.attentions.size() + (model_->powerOnPending ? 1 : 0);
}

const std::filesystem::path& Library::stateFile() const { return model_->name; }
bool Library::writable() const { return model_->path.empty() || model_->writable(); }
std::optional<std::string> Library::lastSaveError() const { return model_->lastSaveError; }

std::string Library::show() const {
    const LibraryState& s = model_->state;
    std::string out = describe() + "\n";
    out += "  " + s.identity.vendor + " " + s.identity.product + " " + s.identity.revision + ", serial " +
           s.identity.serial + (s.identity.barcodeReader ? ", bar-code reader" : ", no bar-code reader") +
           (s.rotate ? ", can rotate" : "") + "\n";
    std::size_t cartridges = 0;
    for (ElementKind kind : kAllKinds) {
        const Range& r = s.layout.of(kind);
        std::size_t full = 0;
        for (const Cell& c : s.cells[kindIndex(kind)]) full += c.full ? 1 : 0;
        cartridges += full;
        out += "  " + std::string(kindName(kind)) + ": " + std::to_string(r.count) + " at " + hex4(r.first) + "h, " +
               std::to_string(full) + " full\n";
    }
    out += "  " + std::to_string(cartridges) + " cartridges; medium removal " +
           (s.prevent ? "prevented" : "allowed") + "\n";
    for (const ElementView& v : elements()) {
        // An empty element is listed only when it has an exception, is not accessible or is open;
        // a full one is always listed.
        if (!v.full && !v.except && v.accessible && !v.open) continue;
        out += "  " + hex4(v.address) + "h " + std::string(kindName(v.kind)) + ": ";
        out += v.full ? (v.label.empty() ? "cartridge without label" : v.label) : "empty";
        if (v.hasSource) out += ", from " + hex4(v.source) + "h";
        if (v.inverted) out += ", inverted";
        if (v.open) out += ", open";
        if (!v.accessible) out += ", not accessible";
        // asc becomes the high byte and ascq the low one, so 3Bh and 12h print as "3B12".
        if (v.except) out += ", exception " + hex4(v.asc << 8 | v.ascq);
        out += "\n";
    }
    for (std::size_t i = 0; i < s.drives.size(); ++i) {
        const DriveIdentity& d = s.drives[i];
        out += "  drive " + std::to_string(i) + ": " + d.vendor + " " + d.product + " " + d.serial +
               (d.dvcid ? "" : " (reports no identifier)") + "\n";
    }
    for (const Attention& a : s.attentions) out += "  unit attention queued: " + hex4(a.asc << 8 | a.ascq) + "\n";
    for (const FaultRule& f : s.faults) out += "  fault: " + formatFaultRule(f) + "\n";
    return out;
}

}  // namespace sim
