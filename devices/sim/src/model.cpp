/*
 * Builds the in-memory state of a library from a Shape and holds the rules that layouts, texts and
 * label patterns must keep. The problem functions return a message, or nothing when the rule is
 * kept; buildState does not call them, so they have to run first. One parser, splitPattern, serves
 * both the check of a pattern and the making of labels, so the two cannot disagree. The labels of
 * all cells share one byte buffer, in which each cell keeps only an offset and a length.
 */
#include "model.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {

// Drive leaves the switch and is returned after it, so every path returns a range.
Range& Layout::of(ElementKind kind) {
    switch (kind) {
        case ElementKind::Transport: return transport;
        case ElementKind::Slot: return slot;
        case ElementKind::IePort: return iePort;
        case ElementKind::Drive: break;
    }
    return drive;
}

// The cast lets both overloads share one switch; the other overload only picks a member and writes
// nothing.
const Range& Layout::of(ElementKind kind) const { return const_cast<Layout*>(this)->of(kind); }

std::string_view kindName(ElementKind kind) {
    switch (kind) {
        case ElementKind::Transport: return "transport";
        case ElementKind::Slot: return "slot";
        case ElementKind::IePort: return "ieport";
        case ElementKind::Drive: break;
    }
    return "drive";
}

Shape defaultShape() { return Shape{}; }

// The kernel's random bytes; where it gives none, the clock and the process
// id mixed (a serial number needs to be unlike others, not unguessable).
std::string newSerialNumber() {
    std::array<std::uint8_t, 6> bytes{};
    // GRND_NONBLOCK makes the call fail rather than wait when the kernel's random source is not
    // ready. An error and a short count both lead to the fallback.
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
        std::uint64_t mixed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                              (static_cast<std::uint64_t>(::getpid()) << 40);
        mixed *= 0x9E3779B97F4A7C15ull;
        // Takes bits 16 to 63 of the product, one byte per step with shifts from 16 to 56. The
        // lowest bits are left out because a multiplication mixes them least.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(mixed >> (8 * i + 16));
    }
    char text[4 + 12 + 1];
    std::snprintf(text, sizeof text, "QSIM%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

// A text no longer than the current label overwrites it in place; a longer one is appended and the
// old bytes go unused. After 8 bytes are replaced by 6, a label of 8 is appended again, since only
// the current length is known. The length is kept in one byte, so the text should have passed
// labelProblem.
void LibraryState::replaceLabel(Cell& c, std::string_view text) {
    if (text.size() <= c.labelLength) {
        std::memmove(labelBytes.data() + c.labelAt, text.data(), text.size());
        c.labelLength = static_cast<std::uint8_t>(text.size());
        return;
    }
    // TEXT may be another cell's label: kept aside while the others move.
    const std::string kept(text);
    // Set to zero before the compaction, so that the cell's old label is not carried over.
    c.labelLength = 0;
    if (labelBytes.size() + kept.size() > kMostLabelBytes) {
        std::vector<char> live;
        live.reserve(kMaxElements * kMaxLabelLength);
        for (auto& kind : cells) {
            for (Cell& other : kind) {
                if (other.labelLength == 0) continue;
                const auto at = static_cast<std::uint32_t>(live.size());
                // Read before labelAt changes, because labelOf needs the old offset into the old
                // buffer, which stays in place until the loop is done.
                const std::string_view label = labelOf(other);
                live.insert(live.end(), label.begin(), label.end());
                other.labelAt = at;
            }
        }
        labelBytes = std::move(live);
    }
    c.labelAt = static_cast<std::uint32_t>(labelBytes.size());
    labelBytes.insert(labelBytes.end(), kept.begin(), kept.end());
    c.labelLength = static_cast<std::uint8_t>(kept.size());
}

// A repeated attention keeps the place in the queue that it already has.
void LibraryState::queueAttention(Attention attention) {
    // SPC lets a device server fold a condition already queued into the one pending.
    if (std::find(attentions.begin(), attentions.end(), attention) == attentions.end()) {
        attentions.push_back(attention);
    }
}

std::optional<std::string> layoutProblem(const Layout& layout) {
    std::uint32_t total = 0;
    for (ElementKind kind : kAllKinds) {
        const Range& r = layout.of(kind);
        total += r.count;
        // The last address is first + count - 1: 65535 with count 1 fits, with count 2 it does
        // not. Without the test for zero, an empty range at 0 would wrap around and be refused.
        if (r.count != 0 && std::uint32_t{r.first} + r.count - 1 > 0xFFFF) {
            return std::string(kindName(kind)) + " addresses run past FFFFh (first " + std::to_string(r.first) +
                   ", count " + std::to_string(r.count) + ")";
        }
    }
    if (total > kMaxElements) {
        return "the layout has " + std::to_string(total) + " elements; a library has at most 65535";
    }
    for (std::size_t i = 0; i < kAllKinds.size(); ++i) {
        for (std::size_t j = i + 1; j < kAllKinds.size(); ++j) {
            const Range& a = layout.of(kAllKinds[i]);
            const Range& b = layout.of(kAllKinds[j]);
            if (a.count == 0 || b.count == 0) continue;
            const std::uint32_t aEnd = std::uint32_t{a.first} + a.count;
            const std::uint32_t bEnd = std::uint32_t{b.first} + b.count;
            // The ends are exclusive, so ranges may touch: one from 1000 with count 10 ends at
            // 1010, and another may start there.
            if (a.first < bEnd && b.first < aEnd) {
                return std::string("the ") + std::string(kindName(kAllKinds[i])) + " and " +
                       std::string(kindName(kAllKinds[j])) + " address ranges overlap";
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> textProblem(std::string_view what, std::string_view text, std::size_t width) {
    if (text.size() > width) {
        return std::string(what) + " " + base::shownText(text, '"') + " is " + std::to_string(text.size()) +
               " bytes long; at most " + std::to_string(width) + " fit";
    }
    if (!printableAscii(text)) return std::string(what) + " holds a character that is not printable ASCII";
    return std::nullopt;
}

std::optional<std::string> labelProblem(std::string_view label) { return textProblem("label", label, kMaxLabelLength); }

namespace {

struct PatternParts {
    std::string before;
    std::string after;
    int width = 0;
    bool zeroPad = false;
    bool hasNumber = false;
};

// Text goes to before until the number is met and to after from then on. "TAPE%03d" gives before
// "TAPE", zeroPad set and width 3.
std::optional<PatternParts> splitPattern(std::string_view pattern, std::string* problem) {
    PatternParts parts;
    std::string* out = &parts.before;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out->push_back(pattern[i]);
            continue;
        }
        // After a trailing '%' the index equals the size, so each read below tests it first, and
        // the pattern is refused at the check for 'd'.
        ++i;
        if (i < pattern.size() && pattern[i] == '%') {
            out->push_back('%');
            continue;
        }
        if (parts.hasNumber) {
            *problem = "label pattern " + base::shownText(pattern, '"') + " has more than one number (%d)";
            return std::nullopt;
        }
        if (i < pattern.size() && pattern[i] == '0') {
            parts.zeroPad = true;
            ++i;
        }
        std::size_t digits = i;
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
        if (i > digits) std::from_chars(pattern.data() + digits, pattern.data() + i, parts.width);
        if (i >= pattern.size() || pattern[i] != 'd' || parts.width > 32) {
            *problem = "label pattern " + base::shownText(pattern, '"') +
                       " may hold only %d, %0Nd (N up to 32) and %%, as in TAPE%03d";
            return std::nullopt;
        }
        parts.hasNumber = true;
        out = &parts.after;
    }
    return parts;
}

}  // namespace

std::optional<std::string> labelPatternProblem(std::string_view pattern) {
    std::string problem;
    if (!splitPattern(pattern, &problem)) return problem;
    return std::nullopt;
}

// The width is a minimum: "TAPE%03d" gives "TAPE007" for 7 and "TAPE1000" for 1000. A malformed
// pattern gives an empty string, and one without a number gives the same label each time.
std::string formatLabel(std::string_view pattern, std::uint32_t number) {
    std::string problem;
    auto parts = splitPattern(pattern, &problem);
    if (!parts) return {};
    std::string label = parts->before;
    if (parts->hasNumber) {
        std::string digits = std::to_string(number);
        if (static_cast<int>(digits.size()) < parts->width) {
            label.append(static_cast<std::size_t>(parts->width) - digits.size(), parts->zeroPad ? '0' : ' ');
        }
        label += digits;
    }
    return label + parts->after;
}

LibraryState buildState(const Shape& shape) {
    LibraryState state;
    state.identity = shape.identity;
    state.layout = shape.layout;
    for (ElementKind kind : kAllKinds) state.cells[kindIndex(kind)].resize(shape.layout.of(kind).count);
    auto& slots = state.cells[kindIndex(ElementKind::Slot)];
    const std::size_t fill = std::min<std::size_t>(shape.fill, slots.size());
    for (std::size_t i = 0; i < fill; ++i) {
        slots[i].full = true;
        if (!shape.labelPattern.empty()) {
            // Labels count from 1 while slots count from 0, so slot 0 gets number 1.
            state.setLabel(slots[i], formatLabel(shape.labelPattern, static_cast<std::uint32_t>(i + 1)));
        }
    }
    for (std::size_t i = 0; i < shape.layout.drive.count; ++i) state.drives.push_back(defaultDrive(i, shape));
    return state;
}

DriveIdentity defaultDrive(std::size_t index, const Shape& shape) {
    std::string number = std::to_string(index + 1);
    // Pads to six digits, so index 0 gives "QDRV000001". The min keeps the subtraction from
    // wrapping when the number is longer than that.
    number.insert(0, 6 - std::min<std::size_t>(6, number.size()), '0');
    return DriveIdentity{shape.driveVendor, shape.driveProduct, "QDRV" + number, true};
}

}  // namespace sim
