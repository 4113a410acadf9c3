// Placeholder bodies so that users of the API can build; the simulator proper
// replaces this file.
#include "sim/library.h"

namespace sim {

namespace {
host::Error notYet() { return host::Error{"simulated library: not built yet; update to a newer build"}; }
}  // namespace

struct Library::Model {
    Layout layout;
    Identity identity;
    std::filesystem::path path;
};

Range& Layout::of(ElementKind kind) {
    switch (kind) {
        case ElementKind::Transport: return transport;
        case ElementKind::Slot: return slot;
        case ElementKind::IePort: return iePort;
        case ElementKind::Drive: break;
    }
    return drive;
}
const Range& Layout::of(ElementKind kind) const { return const_cast<Layout*>(this)->of(kind); }

Shape defaultShape() { return Shape{}; }

host::Result<FaultRule> parseFaultRule(std::string_view) { return notYet(); }
std::string formatFaultRule(const FaultRule&) { return {}; }

host::Result<std::unique_ptr<Library>> Library::open(const std::filesystem::path&, OpenOptions) { return notYet(); }
host::Result<std::unique_ptr<Library>> Library::create(const std::filesystem::path&, const Shape&, Overwrite,
                                                       OpenOptions) {
    return notYet();
}
host::Result<std::unique_ptr<Library>> Library::inMemory(const Shape&, OpenOptions) { return notYet(); }
host::Result<void> Library::validate(const Shape&) { return notYet(); }

Library::Library(std::unique_ptr<Model> model) : model_(std::move(model)) {}
Library::~Library() = default;

host::ScsiReply Library::execute(const host::ScsiCommand&) { return host::ScsiReply::unreachable(); }
std::string Library::describe() const { return "sim:" + model_->path.string(); }
host::Result<void> Library::importCartridge(std::size_t, std::string_view) { return notYet(); }
host::Result<std::string> Library::exportCartridge(std::size_t) { return notYet(); }
host::Result<void> Library::changeLayout(const Layout&) { return notYet(); }
host::Result<void> Library::addFault(const FaultRule&) { return notYet(); }
host::Result<void> Library::clearFaults() { return notYet(); }
std::vector<FaultRule> Library::faults() const { return {}; }
const Layout& Library::layout() const { return model_->layout; }
const Identity& Library::identity() const { return model_->identity; }
std::vector<ElementView> Library::elements() const { return {}; }
ElementView Library::element(std::uint16_t) const { return {}; }
bool Library::removalPrevented() const { return false; }
std::size_t Library::pendingAttentions() const { return 0; }
const std::filesystem::path& Library::stateFile() const { return model_->path; }
std::string Library::show() const { return {}; }

}  // namespace sim
