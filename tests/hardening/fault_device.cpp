/*
 * Counts each execution and notes its command, the pool's attempt count and the injection decision
 * before answering, either with the set reply or by passing the command on.
 */
#include "fault_device.h"

namespace hardening {

void FaultDevice::failExecutions(std::size_t first, std::size_t count, const base::ScsiReply& reply) {
    first_ = first;
    count_ = count;
    reply_ = reply;
}

base::ScsiReply FaultDevice::execute(const base::ScsiCommand& command) {
    const std::size_t index = offset_++;
    const bool inject = index >= first_ && index < first_ + count_;
    seen_.push_back({Bytes(command.cdb.begin(), command.cdb.end()), host::Pool::instance().attempts(), inject});
    return inject ? reply_ : inner_.execute(command);
}

}  // namespace hardening
