#include "target/portal.h"

#include <algorithm>
#include <cstring>

#include "target/connection.h"

namespace target {

Portal::Portal(Settings settings, Library& library, Log log, Random random)
    : settings_(std::move(settings)), library_(library), log_(std::move(log)), random_(std::move(random)) {}

void Portal::log(const std::string& line) const {
    if (log_) log_(line);
}

void Portal::attach(Connection& connection) { connections_.push_back(&connection); }

void Portal::detach(Connection& connection) { std::erase(connections_, &connection); }

std::uint16_t Portal::openSession(Connection& connection) {
    // RFC 7143 6.3.5: a login with the ISID of a live session of the same
    // initiator replaces it (the initiator lost it and starts over).
    for (Connection* other : connections_) {
        if (other != &connection && other->loggedIn() && other->normalSession() == connection.normalSession() &&
            other->isid() == connection.isid() && other->initiatorName() == connection.initiatorName()) {
            other->end("reinstated by a new login of the same initiator");
        }
    }
    const std::uint16_t tsih = nextTsih_++;
    if (nextTsih_ == 0) nextTsih_ = 1;  // TSIH 0 means a new session
    return tsih;
}

void Portal::sessionEnded(Connection& connection) {
    const bool others = std::any_of(connections_.begin(), connections_.end(), [&](const Connection* c) {
        return c != &connection && c->loggedIn() && c->normalSession();
    });
    if (!others) library_.quiesce();
}

void Portal::resetLogicalUnit() {
    for (Connection* connection : connections_) connection->logicalUnitReset();
}

}  // namespace target
