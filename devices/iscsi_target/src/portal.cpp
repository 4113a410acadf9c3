/*
 * Keeps the targets and the list of attached connections, and applies the rules that reach from
 * one connection to others. A target is known by its index in targets_: findTarget gives it, and
 * the session rules compare it. The list holds plain pointers, so a connection must be detached
 * before it is destroyed.
 */
#include "iscsi_target/portal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "iscsi_target/connection.h"

namespace target {

Portal::Portal(Settings settings, Library& library, Log log, Random random)
    : settings_(std::move(settings)), log_(std::move(log)), random_(std::move(random)) {
    targets_.push_back(Target{settings_.targetName, &library});
}

Portal::Portal(Settings settings, std::vector<Target> targets, Log log, Random random)
    : settings_(std::move(settings)), targets_(std::move(targets)), log_(std::move(log)), random_(std::move(random)) {}

// With duplicate names the first target wins.
std::optional<std::size_t> Portal::findTarget(std::string_view name) const {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        if (sameName(targets_[i].name, name)) return i;
    }
    return std::nullopt;
}

void Portal::log(const std::string& line) const {
    if (log_) log_(line);
}

void Portal::attach(Connection& connection) { connections_.push_back(&connection); }

void Portal::detach(Connection& connection) { std::erase(connections_, &connection); }

std::uint16_t Portal::openSession(Connection& connection) {
    // RFC 7143 6.3.5: a login with the ISID of a live session of the same
    // initiator replaces it (the initiator lost it and starts over).
    for (Connection* other : connections_) {
        // All four must match: the same initiator and ISID on another target keeps its session.
        // end() must not detach here, since erasing from connections_ would invalidate this loop.
        if (other != &connection && other->loggedIn() && other->normalSession() == connection.normalSession() &&
            other->target() == connection.target() && other->isid() == connection.isid() &&
            other->initiatorName() == connection.initiatorName()) {
            other->end("reinstated by a new login of the same initiator");
        }
    }
    // After 65535 is handed out the counter wraps to 0, and the next session gets 1.
    const std::uint16_t tsih = nextTsih_++;
    if (nextTsih_ == 0) nextTsih_ = 1;  // TSIH 0 means a new session
    return tsih;
}

void Portal::sessionEnded(Connection& connection) {
    if (!connection.normalSession()) return;
    // The ending connection is left out, as it may still count as logged in.
    const bool others = std::any_of(connections_.begin(), connections_.end(), [&](const Connection* c) {
        return c != &connection && c->loggedIn() && c->normalSession() && c->target() == connection.target();
    });
    if (!others) library(connection.target()).quiesce();
}

void Portal::resetLogicalUnit(std::size_t target) {
    for (Connection* connection : connections_) {
        if (connection->target() == target) connection->logicalUnitReset();
    }
}

}  // namespace target
