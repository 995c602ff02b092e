// The product's services: start, stop, or stop and remove one service by
// its catalogue item, and launching a service program with its own
// "/INSTALL /SILENT" or "/UNINSTALL /SILENT". Windows only (services_win.cpp).
//
//   start    query; not running  -> line "Start Service: NAME", start (no wait)
//   stop     query; not stopped  -> line "Stop Service: NAME", stop, poll up to
//                                   100 x 31 ms for the stopped state
//   remove   stop; then when its key under System\CurrentControlSet\Services
//            has an "ImagePath" -> line "Uninstall Service: NAME", run that
//            program with "/UNINSTALL /SILENT" and wait up to 5 s for it
//
// A service that cannot be opened is neither started nor stopped, and no
// line is written.
#pragma once

#include <cstdint>
#include <string>

#include "registration.h"

namespace vexl::engine {

enum class ServiceNodeStep { Start = 0, Stop = 1, Remove = 2 };

inline constexpr unsigned kServiceProgramWaitMs = 5000;
inline constexpr int kServiceStopPolls = 100;
inline constexpr unsigned kServiceStopPollMs = 31;

// Acts on the service name; the state it found (0: none).
std::uint32_t ServiceNodeAction(const std::string& name, ServiceNodeStep action, const TSystemLines& lines);

// True when a service of that name is registered (its key exists).
bool ServiceRegistered(const std::string& name);

// Starts program with parameters, hidden, and waits up to ms for it to
// end. An error when it cannot be started; ended tells whether it ended in
// time.
Error LaunchAndWait(const std::string& program, const std::string& parameters, void* owner, unsigned ms,
                    bool* ended = nullptr);

}  // namespace vexl::engine
