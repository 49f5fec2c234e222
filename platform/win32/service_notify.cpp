#include "platform/service_notify.h"

namespace pm::platform {

// The fax application learns the server's state from the control block; the
// service control manager gets nothing of its own.
ServiceNotifier::ServiceNotifier() = default;

bool ServiceNotifier::Notify(std::string_view) const { return false; }

}  // namespace pm::platform
