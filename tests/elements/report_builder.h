// Builds SMC element status data (the READ ELEMENT STATUS report) for the
// tests: a report header, pages, and descriptors with or without volume
// tags and device identifiers. Descriptors are laid out back to back at the
// page's descriptor length; the counts in the headers are computed unless a
// test overrides them to describe a report that lies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elements_test {

inline void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put24(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 16);
    put16(bytes, at + 1, v);
}

// One element descriptor (SMC element status descriptor), byte positions
// as a device with a primary volume tag and a device identifier sends them.
struct Descriptor {
    std::uint16_t address = 0;
    std::uint8_t status = 0;       // byte 2: FULL 0x01, EXCEPT 0x04, ACCESS 0x08
    std::uint8_t asc = 0, ascq = 0;
    std::uint8_t bus = 0;          // byte 6: NOT BUS 0x80, ID VALID 0x20, LU VALID 0x10, LUN
    std::uint8_t busAddress = 0;   // byte 7
    std::uint8_t sourceFlags = 0;  // byte 9: SVALID 0x80, INVERT 0x40
    std::uint16_t source = 0;
    std::string tag;               // primary volume tag, bytes 12-47, zero-padded
    std::uint8_t identifierLength = 0;
    std::string identifier;        // from byte 52 on

    Descriptor& full() { status |= 0x01; return *this; }
    Descriptor& except(std::uint8_t a, std::uint8_t q) { status |= 0x04; asc = a; ascq = q; return *this; }
    Descriptor& from(std::uint16_t s) { sourceFlags |= 0x80; source = s; return *this; }
    Descriptor& label(std::string t) { tag = std::move(t); return *this; }
    Descriptor& id(std::uint8_t length, std::string bytes) {
        identifierLength = length;
        identifier = std::move(bytes);
        return *this;
    }

    // The descriptor in `length` bytes; fields beyond the length are cut.
    std::vector<std::uint8_t> encode(std::size_t length) const {
        std::vector<std::uint8_t> b(std::max<std::size_t>(length, 88), 0);
        put16(b, 0, address);
        b[2] = status;
        b[4] = asc;
        b[5] = ascq;
        b[6] = bus;
        b[7] = busAddress;
        b[9] = sourceFlags;
        put16(b, 10, source);
        std::copy_n(tag.begin(), std::min<std::size_t>(tag.size(), 36), b.begin() + 12);
        b[51] = identifierLength;
        std::copy_n(identifier.begin(), std::min<std::size_t>(identifier.size(), 36), b.begin() + 52);
        b.resize(length);
        return b;
    }
};

inline Descriptor element(std::uint16_t address) {
    Descriptor d;
    d.address = address;
    return d;
}

class ReportBuilder {
public:
    // NUMBER OF ELEMENTS AVAILABLE; by default the number of descriptors.
    ReportBuilder& elementsAvailable(std::uint16_t n) { available_ = n; return *this; }

    ReportBuilder& page(std::uint8_t type, std::uint16_t descriptorLength, bool pvoltag = false) {
        pages_.push_back(Page{type, descriptorLength, pvoltag, std::nullopt, {}});
        return *this;
    }
    // BYTE COUNT OF DESCRIPTOR DATA AVAILABLE of the current page, when it
    // is to differ from what the page holds.
    ReportBuilder& byteCount(std::uint32_t n) { pages_.back().byteCount = n; return *this; }
    ReportBuilder& add(const Descriptor& d) { pages_.back().descriptors.push_back(d); return *this; }

    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> report(8, 0);
        std::size_t descriptors = 0;
        for (const Page& p : pages_) {
            std::vector<std::uint8_t> header(8, 0);
            header[0] = p.type;
            header[1] = p.pvoltag ? 0x80 : 0x00;
            put16(header, 2, p.descriptorLength);
            put24(header, 5, p.byteCount.value_or(
                                 static_cast<std::uint32_t>(p.descriptors.size() * p.descriptorLength)));
            report.insert(report.end(), header.begin(), header.end());
            for (const Descriptor& d : p.descriptors) {
                auto bytes = d.encode(p.descriptorLength);
                report.insert(report.end(), bytes.begin(), bytes.end());
            }
            descriptors += p.descriptors.size();
        }
        if (!pages_.empty()) {
            put16(report, 0, pages_.front().descriptors.empty() ? 0 : pages_.front().descriptors.front().address);
        }
        put16(report, 2, available_.value_or(static_cast<std::uint16_t>(descriptors)));
        put24(report, 5, static_cast<std::uint32_t>(report.size() - 8));
        return report;
    }

private:
    struct Page {
        std::uint8_t type;
        std::uint16_t descriptorLength;
        bool pvoltag;
        std::optional<std::uint32_t> byteCount;
        std::vector<Descriptor> descriptors;
    };
    std::optional<std::uint16_t> available_;
    std::vector<Page> pages_;
};

}  // namespace elements_test
