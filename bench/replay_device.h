// A device that answers READ ELEMENT STATUS with a report prepared ahead, at
// the cost of a copy: the end-to-end benchmark against it shows what the host
// and the two passes of the miniport add to the translation, without the cost
// of a device model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/scsi_device.h"

namespace bench {

class ReplayDevice final : public base::ScsiDevice {
public:
    // `report` is answered to every READ ELEMENT STATUS, cut to the
    // allocation length; the storage elements are `slots` elements from 0.
    ReplayDevice(std::vector<std::uint8_t> report, std::uint16_t slots);

    base::ScsiReply execute(const base::ScsiCommand& command) override;
    std::string describe() const override { return "replayed element status report"; }

private:
    base::ScsiReply answer(const base::ScsiCommand& command, const std::uint8_t* bytes, std::size_t length) const;

    std::vector<std::uint8_t> report_;
    std::vector<std::uint8_t> addressAssignment_;
    std::vector<std::uint8_t> inquiry_;
};

}  // namespace bench
