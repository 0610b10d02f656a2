#pragma once
// The runtime's stall reports (pkg/task/stall.h) as warning entries: the
// runtime cannot log itself, since this package is built on it. Init
// installs the reporter.

namespace sharesrv::log::detail {

void InstallStallReporter();

}  // namespace sharesrv::log::detail
