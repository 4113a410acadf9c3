// Feeds arbitrary element status reports to the translation: the report
// bytes and their size, the address map, the request's count and label flag
// and the output room all come from the input. The report and the room are
// allocated at exactly their sizes, so AddressSanitizer stops any read past
// the report and any write past the room.
//
// Input layout (little-endian), shorter inputs read as zero-padded:
//   0  FirstElement[7], NumberOfElements[7]  16 bits each
//  28  NumberOfElements of the request        32 bits
//  32  VolumeTagInfo                           8 bits
//  33  output room                            32 bits, modulo kMaxRoom + 1
//  37  report size                            32 bits, modulo kMaxReport + 1
//  41  report bytes; a report size beyond them reads as a cleared buffer
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "miniport.h"

namespace {

constexpr std::uint32_t kMaxRoom = 64 * 1024;
constexpr std::uint32_t kMaxReport = 64 * 1024;
constexpr std::size_t kParametersLength = 41;

class Input {
public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <class T>
    T take() {
        std::array<std::uint8_t, sizeof(T)> raw{};
        for (std::size_t i = 0; i < raw.size() && at_ < bytes_.size(); i++) {
            raw[i] = bytes_[at_++];
        }
        T value;
        std::memcpy(&value, raw.data(), sizeof value);
        return value;
    }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(std::min(at_, bytes_.size())); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(std::span(data, size));

    CHANGER_MINIPORT_DATA device{};
    for (USHORT& first : device.AddressMap.FirstElement) first = input.take<std::uint16_t>();
    for (USHORT& count : device.AddressMap.NumberOfElements) count = input.take<std::uint16_t>();
    device.AddressMap.Valid = TRUE;
    const ULONG numberOfElements = input.take<std::uint32_t>();
    const BOOLEAN volumeTagInfo = input.take<std::uint8_t>();
    const ULONG room = input.take<std::uint32_t>() % (kMaxRoom + 1);
    const ULONG reportSize = input.take<std::uint32_t>() % (kMaxReport + 1);
    static_assert(28 + 4 + 1 + 4 + 4 == kParametersLength);

    std::span<const std::uint8_t> bytes = input.rest();
    std::vector<std::uint8_t> report(reportSize, 0);
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), reportSize), report.begin());
    const std::vector<std::uint8_t> reportBefore = report;
    std::vector<std::uint8_t> output(room, 0xA5);

    TranslateElementStatus(report.data(), reportSize, &device, numberOfElements, volumeTagInfo, output.data(), room);

    // The report is only read, and the room holds whole entries only: what
    // lies after the last entry that fits is still cleared.
    check(report == reportBefore);
    const std::size_t entrySize = std::uint64_t{room} >= std::uint64_t{numberOfElements} * 156 ? 156 : 100;
    const std::size_t tail = (room / entrySize) * entrySize;
    check(std::all_of(output.begin() + static_cast<std::ptrdiff_t>(tail), output.end(),
                      [](std::uint8_t b) { return b == 0; }));
    // Every entry names a type the map has, and never fills the alternate tag.
    for (std::size_t at = 0; at < tail; at += entrySize) {
        CHANGER_ELEMENT_STATUS entry;
        std::memcpy(&entry, output.data() + at, sizeof entry);
        check(entry.Element.ElementType <= ChangerKeypad);
        check(std::all_of(std::begin(entry.AlternateVolumeID), std::end(entry.AlternateVolumeID),
                          [](UCHAR b) { return b == 0; }));
    }
    return 0;
}
