/*
 * Holds the one installed table of service callbacks, handed out by reference and replaced whole
 * by the setter.
 */
#include "runtime/content/content_services.h"

namespace runtime {

namespace {
ContentServices g_services;
}

const ContentServices& Content() {
    return g_services;
}

ContentServices SetContentServices(const ContentServices& services) {
    const ContentServices previous = g_services;
    g_services = services;
    return previous;
}

}  // namespace runtime
