/*
 * Holds the one set of start-up hooks shared by the program, replaced whole so a caller can put
 * the previous set back.
 */
#include "shell/app/startup_services.h"

namespace shell {

namespace {
StartupServices g_startupServices;
}  // namespace

const StartupServices& Startup() {
    return g_startupServices;
}

StartupServices SetStartupServices(const StartupServices& services) {
    const StartupServices previous = g_startupServices;
    g_startupServices = services;
    return previous;
}

}  // namespace shell
