#include "devices/transport.h"

namespace devices {

bool isTransportName(std::string_view name) {
    return name.starts_with("iscsi://") || name.starts_with("/dev/sg");
}

host::Result<std::unique_ptr<TransportDevice>> openTransport(std::string_view name, const TransportOptions&) {
    return host::Error{std::string(name) + ": this transport is not built yet"};
}

}  // namespace devices
